# The input injector's cost per event and the recorded log's append at its bound.
if(TARGET sv-input)
  sv_add_bench(NAME bench-input
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_events.cpp
    LIBS sv-input)
  if(TARGET bench-input)
    target_include_directories(bench-input PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../crates/sv-proto/tests)
    target_compile_options(bench-input PRIVATE -Wno-mismatched-new-delete)
  endif()
endif()
