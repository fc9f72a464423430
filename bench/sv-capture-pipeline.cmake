# Capture-to-encoded latency of the whole synthetic pipeline: synthetic source, CPU encode sink,
# Kvazaar on its encoder worker, delivered frames.
if(TARGET sv-capture)
  sv_add_bench(NAME bench-capture-pipeline
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_latency.cpp
    LIBS sv-capture benchmark::benchmark_main)
endif()
