# Writes a C++ source holding the bytes of INPUT (the spec schema) as an
# array. Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed_schema.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"sdk/pluginspec/strictcheck/spec_schema.h\"\n\n"
  "namespace strictcheck {\nnamespace {\n"
  "const unsigned char kSchema[] = {\n${bytes}0x00};\n"
  "}  // namespace\n\n"
  "std::string_view SpecSchemaJSON() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kSchema), ${size});\n"
  "}\n\n}  // namespace strictcheck\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
