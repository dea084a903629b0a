skv_bench(bench_capture SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_capture.cpp LIBS skv_capture pcap)
