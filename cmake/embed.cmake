# Turns a folder into a generated C++ source holding its files, so the
# dashboard is served from the executable itself.
set(CORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

# corvane_embed_directory(target dir [ENCODED dir] [FUNCTION name]
# [DEPENDS file...]): a folder that is made during the build names what makes
# it in DEPENDS (its files cannot be listed at configure time); a folder in the
# source tree is listed as it is. ENCODED names a folder of compressed forms
# (NAME.gz, NAME.br for a NAME in `dir`), embedded with their files. FUNCTION
# names the function that answers the file table (default EmbeddedPublicFiles,
# see http_server/embedded_files.h).
function(corvane_embed_directory target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "ENCODED;FUNCTION" "DEPENDS")
  if(NOT arg_FUNCTION)
    set(arg_FUNCTION EmbeddedPublicFiles)
  endif()
  if(arg_DEPENDS)
    set(files ${arg_DEPENDS})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DENCODED=${arg_ENCODED} -DOUT=${out} -DFUNCTION=${arg_FUNCTION} -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${files} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${dir}")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endfunction()
