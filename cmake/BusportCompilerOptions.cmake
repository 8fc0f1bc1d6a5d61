# Warnings and sanitizers shared by every target of the project, applied
# through the interface target busport_compile_options (not exported).
add_library(busport_compile_options INTERFACE)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(busport_compile_options INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                                                           -Wnon-virtual-dtor -Woverloaded-virtual)
  if(BUSPORT_WARNINGS_AS_ERRORS)
    target_compile_options(busport_compile_options INTERFACE -Werror)
  endif()
elseif(MSVC)
  target_compile_options(busport_compile_options INTERFACE /W4 $<$<BOOL:${BUSPORT_WARNINGS_AS_ERRORS}>:/WX>)
endif()

if(BUSPORT_SANITIZE STREQUAL "address-undefined")
  set(_busport_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(BUSPORT_SANITIZE STREQUAL "thread")
  set(_busport_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT BUSPORT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BUSPORT_SANITIZE must be empty, 'address-undefined' or 'thread'")
endif()
if(_busport_sanitize_flags)
  # Applied to the whole build, so that every library and test is instrumented.
  add_compile_options(${_busport_sanitize_flags})
  add_link_options(${_busport_sanitize_flags})
endif()
