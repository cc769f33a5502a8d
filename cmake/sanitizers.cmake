# Sanitizer builds apply to every target, third-party test code included.
if(CORVANE_SANITIZE)
  # GCC 12's flow analysis reports false "may be used uninitialized" in
  # Beast's parser once ASan instruments it; the plain build keeps the check.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
  # GCC 12 warns (an error under -Werror) that TSan cannot see the fences in
  # Asio's headers; the warning says nothing about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
