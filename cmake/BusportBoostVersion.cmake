# The oldest Boost release busport builds with and its clients may use: the
# one place that names it. The build (CMakeLists.txt), the installed CMake
# package (busportConfig.cmake) and the Boost build for 32-bit Windows
# (cmake/windows/boost) read it from here.
set(BUSPORT_BOOST_MINIMUM_VERSION 1.71)
