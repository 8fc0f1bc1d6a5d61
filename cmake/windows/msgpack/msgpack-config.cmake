# msgpack-cxx for the cross build: the target msgpackc-cxx of the Linux
# package, on Debian's own headers (header-only; busport defines
# MSGPACK_NO_BOOST, so none of Boost's compiled parts is needed).
#
# Only msgpack's own headers are put on the include path, through links in
# the build folder: the rest of the host's include directory is its C
# library, which must not reach the cross compiler.
set(_busport_msgpack_headers /usr/include)
if(NOT EXISTS "${_busport_msgpack_headers}/msgpack.hpp")
  set(msgpack_FOUND FALSE)
  set(msgpack_NOT_FOUND_MESSAGE "no msgpack.hpp in ${_busport_msgpack_headers} (install libmsgpack-cxx-dev)")
  return()
endif()
set(_busport_msgpack_include "${CMAKE_BINARY_DIR}/msgpack-include")
file(MAKE_DIRECTORY "${_busport_msgpack_include}")
foreach(_entry msgpack msgpack.hpp)
  if(NOT EXISTS "${_busport_msgpack_include}/${_entry}")
    file(CREATE_LINK "${_busport_msgpack_headers}/${_entry}" "${_busport_msgpack_include}/${_entry}" SYMBOLIC)
  endif()
endforeach()
if(NOT TARGET msgpackc-cxx)
  add_library(msgpackc-cxx INTERFACE IMPORTED)
  set_target_properties(msgpackc-cxx PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_busport_msgpack_include}")
endif()
set(msgpack_FOUND TRUE)
