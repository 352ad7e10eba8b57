# The installed layout (`make install`, and the Debian package made from it): the executable in bin/,
# the program's own files in lib/nivora/ (the helper program, modules, the web view's extension, the
# wake word's runtime, our browser extension and the browser worker with its packages), the desktop
# files in share/, and the browser's native messaging host manifests where Chromium and Google Chrome
# look for the system's hosts. The program finds lib/nivora from where its executable is
# (base::program_folder), so the layout's folder names are the ones the code knows.
include(GNUInstallDirs)
set(NIVORA_PROGRAM_FOLDER lib/nivora)  # base::kInstalledProgramFolder
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
set(NIVORA_NATIVE_HOST_MANIFEST_DIRS "/etc/chromium/native-messaging-hosts;/etc/opt/chrome/native-messaging-hosts"
    CACHE STRING "Where the installed native messaging host manifest goes (the browsers' folders for system hosts)")

install(TARGETS nivora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS native-host RUNTIME DESTINATION ${NIVORA_PROGRAM_FOLDER})
install(TARGETS nivora_pdf_module nivora_audio_module LIBRARY DESTINATION ${NIVORA_PROGRAM_FOLDER}/modules)
install(TARGETS nivora_page_console LIBRARY DESTINATION ${NIVORA_PROGRAM_FOLDER}/webkit-extensions)
install(FILES ${CMAKE_BINARY_DIR}/wakeword/libonnxruntime.so DESTINATION ${NIVORA_PROGRAM_FOLDER}/wakeword OPTIONAL)
install(DIRECTORY ${CMAKE_BINARY_DIR}/extension/ DESTINATION ${NIVORA_PROGRAM_FOLDER}/extension)
# playwright-core's own scripts that install browsers are not the worker's: the worker uses the system's.
install(DIRECTORY ${CMAKE_BINARY_DIR}/scripts/ DESTINATION ${NIVORA_PROGRAM_FOLDER}/scripts
        PATTERN "playwright-core/bin" EXCLUDE
        PATTERN "playwright-core/cli.js" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        PATTERN "xdg-open" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/data/nivora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        RENAME com.nivora.Nivora.metainfo.xml)

# The host's manifest names the installed helper program; our extension is the only origin it serves. It
# lies with the program's files, and the browsers' folders hold links to it: a file of the package in
# /etc would be a configuration file that removing the package leaves behind. Google Chrome's folder
# is /etc/opt, where a Debian package may not put files: `make install` links it there, the package
# does not, and the app registers its host for Chrome in the user's own folder when it connects.
set(nivora_debian_folders)
set(nivora_other_folders)
foreach(folder IN LISTS NIVORA_NATIVE_HOST_MANIFEST_DIRS)
  if(folder MATCHES "^/etc/opt/")
    list(APPEND nivora_other_folders ${folder})
  else()
    list(APPEND nivora_debian_folders ${folder})
  endif()
endforeach()
foreach(part IN ITEMS debian other)
  if(NOT nivora_${part}_folders)
    continue()
  endif()
  set(component Unspecified)
  if(part STREQUAL "other")
    set(component outside_debian_layout)
  endif()
  install(CODE "set(NIVORA_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/com.nivora.bridge.json.in\")
    set(NIVORA_PROGRAM_FOLDER \"${NIVORA_PROGRAM_FOLDER}\")
    set(NIVORA_HOST_FOLDERS \"${nivora_${part}_folders}\")" COMPONENT ${component})
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_host_manifest.cmake COMPONENT ${component})
endforeach()
execute_process(COMMAND gzip -9nc INPUT_FILE ${PROJECT_SOURCE_DIR}/data/nivora.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/install/nivora.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/install/nivora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# ONNX Runtime's prebuilt library carries its own copies of curl and mbedtls; Debian has no package of it.
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME nivora)

# What Debian asks of every package's documentation folder: the copyright file and a compressed changelog.
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog ${CMAKE_BINARY_DIR}/install/changelog @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/install/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/install/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${CMAKE_BINARY_DIR}/install/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package (`make package`): the installed layout under /usr, its Depends and Recommends from
# scripts/runtime-packages beside the libraries dpkg-shlibdeps finds.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/runtime-packages nivora_runtime_lines REGEX "^(depends|recommends) ")
set(nivora_depends)
set(nivora_recommends)
foreach(line IN LISTS nivora_runtime_lines)
  string(REGEX REPLACE "^(depends|recommends) +" "" entry "${line}")
  if(line MATCHES "^depends ")
    list(APPEND nivora_depends "${entry}")
  else()
    list(APPEND nivora_recommends "${entry}")
  endif()
endforeach()
list(JOIN nivora_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
list(JOIN nivora_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nivora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "NIVORA")
set(CPACK_PACKAGE_CONTACT "NIVORA <support@nivora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI assistant that carries out your tasks on this computer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "NIVORA takes a request written or spoken in Russian or English and carries
it out on the computer: files, spreadsheets, Word and PDF documents, commands,
other programs, a browser and mail.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://nivora.example")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program's own libraries (modules, the web view's extension, the wake word's runtime) are loaded by
# path from lib/nivora, never by the dynamic linker's search: dpkg-shlibdeps is told where they are.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/wakeword ${CMAKE_BINARY_DIR}/modules)
set(CPACK_STRIP_FILES ON)
# The package holds the files of the Debian layout only (not Google Chrome's folder in /etc/opt).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};nivora;Unspecified;/")
set(NIVORA_PACKAGE_OUTPUT_DIR ${CMAKE_BINARY_DIR} CACHE PATH "Where `make package` puts the Debian package")
set(CPACK_OUTPUT_FILE_PREFIX ${NIVORA_PACKAGE_OUTPUT_DIR})
include(CPack)
