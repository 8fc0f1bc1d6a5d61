# Installation: public headers, the library and its four stand-in libraries,
# the NATS dispatcher library and the busport-tap program when they are built, a CMake package
# (find_package(busport CONFIG) giving busport::busport, and busport::nats)
# and pkg-config files (busport.pc, busport-nats.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BUSPORT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/busport")
set(_busport_installed_libraries busport busport_dispatcher busport_localmessage busport_uuid busport_logging)
if(TARGET busport_nats)
  list(APPEND _busport_installed_libraries busport_nats)
endif()

# An installed library finds its siblings next to itself, wherever the prefix is.
if(NOT APPLE AND NOT WIN32)
  set_target_properties(${_busport_installed_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ${_busport_installed_libraries}
  EXPORT busportTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# busport-tap goes to bin/ and finds the libraries in the prefix's lib/.
if(TARGET busport_tap)
  file(RELATIVE_PATH _busport_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(busport_tap PROPERTIES INSTALL_RPATH "$ORIGIN/${_busport_bin_to_lib}")
  install(TARGETS busport_tap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Headers: exactly those a client's #include "busport/busport.h" reaches,
# at the same paths; the private ones, which only the library's sources
# include, stay out. busport_reachable_headers(<out> <header>...) follows the
# project's own includes ("busport/...") from the given headers, relative to
# the source root; the build configures again when one of them changes, so
# the set follows the includes.
function(busport_reachable_headers out)
  set(pending ${ARGN})
  set(reached "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST reached)
      continue()
    endif()
    list(APPEND reached "${header}")
    file(STRINGS "${PROJECT_SOURCE_DIR}/${header}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"busport/")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${include}")
      list(APPEND pending "${included}")
    endforeach()
  endwhile()
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# The asynchronous requests are a root of their own: busport.h leaves them
# out, so that its users need not compile Asio. busport/nats/ is installed
# with its library: its public headers are the roots of their own set.
set(_busport_header_roots busport/busport.h busport/request/AsyncRequest.h)
if(TARGET busport_nats)
  list(APPEND _busport_header_roots busport/nats/NatsDispatcher.h busport/nats/NatsOptions.h
       busport/nats/PayloadCodecRegistry.h)
endif()
busport_reachable_headers(_busport_public_headers ${_busport_header_roots})
foreach(_busport_header IN LISTS _busport_public_headers)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${_busport_header}")
  get_filename_component(_busport_header_dir "${_busport_header}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/${_busport_header}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${_busport_header_dir}")
endforeach()

install(EXPORT busportTargets
  NAMESPACE busport::
  FILE busportTargets.cmake
  DESTINATION "${BUSPORT_INSTALL_CMAKEDIR}")

if(TARGET busport_nats)
  set(BUSPORT_CONFIG_HAS_NATS TRUE)
else()
  set(BUSPORT_CONFIG_HAS_NATS FALSE)
endif()
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/busportConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/busportConfig.cmake"
  INSTALL_DESTINATION "${BUSPORT_INSTALL_CMAKEDIR}")
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/busportConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/busportConfig.cmake" "${PROJECT_BINARY_DIR}/busportConfigVersion.cmake"
  DESTINATION "${BUSPORT_INSTALL_CMAKEDIR}")

# pkg-config: Boost ships no .pc files on Debian, so its libraries are named
# in Libs; its include directory is added only when it is not a system one.
# The prefix is found from where the .pc file lies, so that an install with
# `cmake --install --prefix <dir>` or a moved tree still points at itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(BUSPORT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _busport_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _busport_pc_up "${_busport_pc_up}")
  set(BUSPORT_PC_PREFIX "\${pcfiledir}/${_busport_pc_up}")
endif()
set(BUSPORT_PC_BOOST_CFLAGS "")
foreach(_busport_dir IN LISTS Boost_INCLUDE_DIRS)
  if(NOT _busport_dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND BUSPORT_PC_BOOST_CFLAGS " -I${_busport_dir}")
  endif()
endforeach()
set(BUSPORT_PC_BOOST_LIBDIR "")
get_target_property(_busport_boost_thread Boost::thread LOCATION)
if(_busport_boost_thread)
  get_filename_component(_busport_boost_libdir "${_busport_boost_thread}" DIRECTORY)
  if(NOT _busport_boost_libdir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(BUSPORT_PC_BOOST_LIBDIR " -L${_busport_boost_libdir}")
  endif()
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/busport.pc.in" "${PROJECT_BINARY_DIR}/busport.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/busport.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(TARGET busport_nats)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/busport-nats.pc.in" "${PROJECT_BINARY_DIR}/busport-nats.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/busport-nats.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
