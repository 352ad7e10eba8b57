# Run by `cmake --install` (and so by CPack): writes the native messaging host's manifest, which names
# the helper program by the prefix of this install, and links it from each browser folder given in
# NIVORA_HOST_FOLDERS. Given NIVORA_TEMPLATE, NIVORA_PROGRAM_FOLDER and NIVORA_HOST_FOLDERS.
set(program_folder "${CMAKE_INSTALL_PREFIX}/${NIVORA_PROGRAM_FOLDER}")
set(NIVORA_NATIVE_HOST_PATH "${program_folder}/native-host")
set(manifest "$ENV{DESTDIR}${program_folder}/com.nivora.bridge.json")
message(STATUS "Installing: ${manifest}")
configure_file("${NIVORA_TEMPLATE}" "${manifest}" @ONLY)
foreach(folder IN LISTS NIVORA_HOST_FOLDERS)
  set(link "$ENV{DESTDIR}${folder}/com.nivora.bridge.json")
  message(STATUS "Installing: ${link}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${folder}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${program_folder}/com.nivora.bridge.json" "${link}" SYMBOLIC)
endforeach()
