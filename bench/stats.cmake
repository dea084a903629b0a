skv_bench(bench_stats SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_stats.cpp LIBS skv_stats)
