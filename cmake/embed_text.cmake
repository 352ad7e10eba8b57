# Writes a C++ source that holds a text file as one raw string literal: cmake -DINPUT=… -DOUTPUT=…
# -DNAMESPACE=… -DFUNCTION=… -P embed_text.cmake. The literal's delimiter must not occur in the file.
file(READ "${INPUT}" content)
string(FIND "${content}" ")NIVORA_EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nstd::string_view ${FUNCTION}() {\n  static constexpr std::string_view text = R\"NIVORA_EMBED(${content})NIVORA_EMBED\";\n  return text;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
