sv_add_bench(NAME bench-proto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_packetize.cpp
  LIBS sv-proto)
