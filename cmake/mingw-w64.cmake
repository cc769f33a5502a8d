# Toolchain for cross-building the Windows x86-64 program on Debian with
# mingw-w64 (posix threads: the win32-threads compilers have no std::thread).
# The third-party libraries come from the prefix that scripts/cross-build-deps
# fills: $CORVANE_WIN_PREFIX, by default ~/.cache/corvane-win. An environment
# variable rather than a cache entry, because CMake re-reads this file in
# every try_compile project, where cache entries do not reach.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW}-windres)
set(CMAKE_AR ${CORVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{CORVANE_WIN_PREFIX} AND NOT "$ENV{CORVANE_WIN_PREFIX}" STREQUAL "")
  set(CORVANE_WIN_PREFIX "$ENV{CORVANE_WIN_PREFIX}")
else()
  set(CORVANE_WIN_PREFIX "$ENV{HOME}/.cache/corvane-win")
endif()

# Libraries, headers and packages only from the mingw root and the prefix;
# programs (wine, python, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW} ${CORVANE_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${CORVANE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must never answer with the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${CORVANE_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${CORVANE_WIN_PREFIX})

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest (and gtest_discover_tests) run the cross-built programs through Wine.
find_program(CORVANE_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE})

# -O2 rather than -O3: at -O3 GCC 12 reports a false -Wrestrict in the inlined
# std::string concatenation of mingw's libstdc++ (GCC bug 105329).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
