# Writes a C++ source that holds a text file as one string (the page-script library), at build time.
# -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<function name in nivora::browser>
file(READ "${INPUT}" content)
string(FIND "${content}" ")NIVORA_TEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end marker")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace nivora::browser {\n\nstd::string_view ${SYMBOL}() {\n  static constexpr std::string_view kText = R\"NIVORA_TEXT(${content})NIVORA_TEXT\";\n  return kText;\n}\n\n}  // namespace nivora::browser\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
