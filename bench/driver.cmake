skv_bench(bench_driver_tick SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_driver_tick.cpp
  LIBS skv_engine skv_diagrams skv_filters)
