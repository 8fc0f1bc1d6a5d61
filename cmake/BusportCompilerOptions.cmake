# Warnings and sanitizers shared by every target of the project, applied
# through the interface target busport_compile_options (not exported).
add_library(busport_compile_options INTERFACE)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(busport_compile_options INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                                                           -Wnon-virtual-dtor -Woverloaded-virtual)
  # Clang checks the thread-safety annotations of the library's own locks
  # (busport/ThreadSafety.h); the fuzz build is a clang one.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(busport_compile_options INTERFACE -Wthread-safety)
  endif()
  if(BUSPORT_WARNINGS_AS_ERRORS)
    target_compile_options(busport_compile_options INTERFACE -Werror)
  endif()
elseif(MSVC)
  target_compile_options(busport_compile_options INTERFACE /W4 $<$<BOOL:${BUSPORT_WARNINGS_AS_ERRORS}>:/WX>)
endif()

# BUSPORT_SANITIZE_FLAGS: the compile and link flags of the sanitizer build
# that BUSPORT_SANITIZE chose, empty without one. They are applied to the
# whole build, so that every library and test is instrumented; whatever the
# build compiles outside its own targets (the package test's consumer builds)
# takes them too, since an instrumented library needs an instrumented program.
if(BUSPORT_SANITIZE STREQUAL "address-undefined")
  set(BUSPORT_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(BUSPORT_SANITIZE STREQUAL "thread")
  set(BUSPORT_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(BUSPORT_SANITIZE STREQUAL "")
  set(BUSPORT_SANITIZE_FLAGS "")
else()
  message(FATAL_ERROR "BUSPORT_SANITIZE must be empty, 'address-undefined' or 'thread'")
endif()
if(BUSPORT_SANITIZE_FLAGS)
  add_compile_options(${BUSPORT_SANITIZE_FLAGS})
  add_link_options(${BUSPORT_SANITIZE_FLAGS})
endif()
# GCC warns (-Wtsan) wherever std::atomic_thread_fence is used in a
# ThreadSanitizer build, since TSan does not model fences. Boost.Asio's
# scheduler uses one in headers that the asynchronous requests, their tests
# and busport-tap include, so with warnings as errors those would not build.
# The library's own fence (the epoch's) takes a read-modify-write instead
# under TSan; the warning is off for what we cannot change.
if(BUSPORT_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(busport_compile_options INTERFACE -Wno-tsan)
endif()

# The fuzz targets need libFuzzer, which only clang has. Every library of a
# fuzzing build carries libFuzzer's coverage instrumentation, so that the
# fuzzers are steered by the branches of the code they drive.
if(BUSPORT_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BUSPORT_BUILD_FUZZERS needs clang (libFuzzer); use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
