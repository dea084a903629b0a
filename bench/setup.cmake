# LZHUF both ways over a megabyte of program-like bytes.
skv_bench(bench_lzhuf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_lzhuf.cpp LIBS skv_setup)
