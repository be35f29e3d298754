# Writes a C++ source holding the bytes of INPUT as an array, so the file
# can be compiled into the executable whatever characters it contains.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"pkg/embedded/embedded_spec.h\"\n\n"
  "namespace embedded {\nnamespace {\n"
  "// One extra zero byte keeps the array non-empty.\n"
  "const unsigned char kSpec[] = {\n${bytes}0x00};\n"
  "}  // namespace\n\n"
  "std::string_view PluginSpecJSON() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kSpec), ${size});\n"
  "}\n\n}  // namespace embedded\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
