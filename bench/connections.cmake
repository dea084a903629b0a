# The connections window's list: building it from 10,000 connections and a refresh where 100
# of them changed.
skv_bench(bench_connections SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_connections.cpp
  LIBS skv_display skv_engine)
