sv_add_bench(NAME bench-proto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_packetize.cpp
  LIBS sv-proto)
if(TARGET bench-proto)
  # Shares the allocation counter of the library's tests.
  target_include_directories(bench-proto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../crates/sv-proto/tests)
endif()
