skv_bench(bench_tick SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_tick.cpp LIBS skv_engine skv_diagrams)
