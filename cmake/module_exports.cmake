# Writes a linker dynamic list (OUTPUT) of the symbols a loadable module (MODULE) leaves undefined, read
# with nm (NM): the executable that loads the module exports those of them it defines, and only those.
# Versions ("name@GLIBC_2.14") are cut off below rather than by --without-symbol-versions, which
# llvm-nm (clang's trees) does not know.
execute_process(COMMAND ${NM} --dynamic --undefined-only ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(list "{\n")
foreach(line IN LISTS lines)
  # "                 U name" (w for a weak reference); the name is the last field, its version cut.
  if(line MATCHES "^ *[Uvw] +([^ @]+)(@[^ ]*)?$")
    string(APPEND list "  ${CMAKE_MATCH_1};\n")
  endif()
endforeach()
string(APPEND list "};\n")
# Rewritten only when it changes, so that an unchanged list does not relink the executable.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${list}" @ONLY)
