# Run with cmake -P: writes OUTPUT, a C++ file that holds FILES ("|"-separated) as
# string literals of hex escapes and lists them from FUNCTION in NAMESPACE.
string(REPLACE "|" ";" files "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "const char kFile${index}[] = \"${escaped}\";\n")
  string(APPEND table "      {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from embedded files; do not edit.
#include <string_view>

#include \"base/embedded.h\"

namespace {
${body}}  // namespace

namespace ${NAMESPACE} {

base::EmbeddedDir ${FUNCTION}() {
  static const base::EmbeddedFile kFiles[] = {
${table}  };
  return kFiles;
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
