sv_add_fuzzer(NAME fuzz-host-datagram
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_datagram.cpp
  LIBS sv-host sv::sodium)
