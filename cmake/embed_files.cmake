# Script mode: writes OUT, a C++ source defining the embedded file set of DIR
# (see http_server/embedded_files.h), answered by the function FUNCTION, with
# the compressed forms that ENCODED (optional) holds for its files: NAME.gz
# and NAME.br.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "// Generated from the dashboard folder; do not edit.\n#include \"http_server/embedded_files.h\"\n\nnamespace {\n")
set(table "")
set(n 0)

# Appends an array named `name` holding `file` to body; sets `entry` to
# "pointer, size" of it.
function(embed_bytes file name)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(body "${body}const unsigned char ${name}[] = {${bytes}0};\n" PARENT_SCOPE)
  set(entry "reinterpret_cast<const char*>(${name}), ${size}" PARENT_SCOPE)
endfunction()

foreach(f IN LISTS files)
  embed_bytes(${DIR}/${f} f${n})
  set(row "  {\"${f}\", ${entry}")
  foreach(coding gz br)
    if(ENCODED AND EXISTS ${ENCODED}/${f}.${coding})
      embed_bytes(${ENCODED}/${f}.${coding} f${n}${coding})
      string(APPEND row ", ${entry}")
    else()
      string(APPEND row ", nullptr, 0")
    endif()
  endforeach()
  string(APPEND table "${row}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "const corvane::http_server::EmbeddedFile files[] = {\n${table}  {nullptr, nullptr, 0}};\n}  // namespace\n\n")
string(APPEND body "namespace corvane::http_server {\nconst EmbeddedFile* ${FUNCTION}() { return files; }\n}  // namespace corvane::http_server\n")
file(WRITE ${OUT} "${body}")
