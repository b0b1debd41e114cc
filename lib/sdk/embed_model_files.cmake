# cmake -DASSET_ROOT=<lib/sdk> -DOUTPUT=<file.cpp> -P embed_model_files.cmake
#
# Writes the table of internal::kEmbeddedModelFiles: every file below ASSET_ROOT/assets/viz, in
# path order, named by its path relative to ASSET_ROOT ("assets/viz/...").
file(GLOB_RECURSE files RELATIVE ${ASSET_ROOT} ${ASSET_ROOT}/assets/viz/*)
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(file ${files})
  file(READ ${ASSET_ROOT}/${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${file}\", kFile${index}, sizeof kFile${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from lib/sdk/assets by embed_model_files.cmake.\n"
"#include \"sdk/storage/embedded_model_files.hpp\"\n\n"
"namespace ovix::sdk::internal {\nnamespace {\n${arrays}}  // namespace\n\n"
"const EmbeddedModelFile kEmbeddedModelFiles[] = {\n${rows}};\n"
"const std::size_t kEmbeddedModelFileCount = ${index};\n\n"
"}  // namespace ovix::sdk::internal\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
