# Extra build settings of the test peers.
include(${CMAKE_CURRENT_LIST_DIR}/secugen/standins.cmake)
