sv_add_bench(NAME bench-host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_server.cpp
  LIBS sv-host sv::sodium)
