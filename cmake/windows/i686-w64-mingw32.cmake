# Toolchain for 32-bit Windows with Debian's mingw-w64 cross compilers.
#
# The posix thread model throughout: both models ship a libstdc++-6.dll and a
# process loads only one, so every DLL and program of a build must agree;
# the posix one is the model whose libstdc++ has std::mutex and
# std::condition_variable, which the stand-ins use.
#
# Programs are found on the host; libraries, headers and CMake packages only
# under the mingw-w64 prefix, under the roots that the cache adds to
# CMAKE_FIND_ROOT_PATH (where scripts/test-windows puts the libraries it
# builds for the target), or where the cache points (Boost_DIR), so that
# nothing of the host's own (glibc headers, Linux Boost) reaches the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
