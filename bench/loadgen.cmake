# The load generator: built with the benchmarks and with the tests (the daemon's tests send
# their traffic with it), whichever comes first.
if(NOT TARGET skv_loadgen)
  add_executable(skv_loadgen ${CMAKE_SOURCE_DIR}/bench/skv_loadgen.cpp)
  target_link_libraries(skv_loadgen PRIVATE pcap)
endif()
