# Turns a folder into a generated C++ source holding its files, so the
# dashboard is served from the executable itself.
set(CORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(corvane_embed_directory target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${files} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${dir}")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endfunction()
