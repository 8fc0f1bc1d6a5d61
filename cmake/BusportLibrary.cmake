# busport_shared_library(<target> <export name> <building define> <source>...)
#
# One of the project's shared libraries: the target, its alias
# busport::<export name> (the name it is installed and exported under), the
# repository root as its include root, the define that tells Export.h it is
# the library being built, the project's warnings, and its version: the
# soname carries major and minor, since a 0.x minor release may break the
# ABI. Callers add what links it to the others.
function(busport_shared_library target export_name building_define)
  add_library(${target} SHARED ${ARGN})
  add_library(busport::${export_name} ALIAS ${target})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
  target_compile_definitions(${target} PRIVATE ${building_define})
  # The public headers are C++17 (inline variables, std::string_view): a
  # client that links the library compiles as C++17 at least.
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_link_libraries(${target} PRIVATE busport_compile_options)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
                                             EXPORT_NAME ${export_name})
endfunction()
