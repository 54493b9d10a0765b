# Writes a C++ source that carries a tree of files (script mode: cmake -P).
#
# Inputs: ROOT (the tree's directory), OUT (the .cc to write), NAMESPACE.
# The source defines `const EmbeddedFile kEmbeddedFiles[]` and
# `const size_t kEmbeddedFileCount` in NAMESPACE: each file's path relative to
# ROOT and its bytes, in byte order of the paths.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "")
set(table "")
set(n 0)
foreach(rel ${files})
  file(READ ${ROOT}/${rel} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${n}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${rel}\", reinterpret_cast<const char*>(kFile${n}), ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from the preset tree when the program is built; do not edit.
#include <cstddef>

#include \"shipped/embedded.h\"

namespace ${NAMESPACE} {
namespace {
${body}}  // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${table}};
const size_t kEmbeddedFileCount = ${n};

}  // namespace ${NAMESPACE}
")
file(RENAME ${OUT}.tmp ${OUT})
