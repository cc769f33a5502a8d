# Warning flags shared by every target of the project.
function(corvane_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive- /bigobj)
    if(CORVANE_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string.
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(CORVANE_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_UNITY_BUILD)
      # GCC checks classes for members of anonymous-namespace types only
      # outside the main file, which in a unity batch is every file; the
      # per-file builds keep the check.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    if(WIN32)
      target_compile_options(${target} PRIVATE -Wa,-mbig-obj)
    endif()
  endif()
endfunction()
