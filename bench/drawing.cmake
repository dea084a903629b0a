skv_bench(bench_drawing SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_drawing.cpp
  ${CMAKE_SOURCE_DIR}/tools/render/SampleTraffic.cpp LIBS skv_display skv_engine Qt6::Gui)
