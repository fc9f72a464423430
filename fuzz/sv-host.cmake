# Inputs of full-size sealed datagrams (up to the 2,048-byte receive buffer) are among the
# seeds; without length control the fuzzer mutates them at their size from the start.
sv_add_fuzzer(NAME fuzz-host-datagram
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_datagram.cpp
  LIBS sv-host-testing sv-host sv::sodium
  FLAGS -len_control=0 -max_len=8192)

# Writes the full-size seeds in fuzz/corpus/fuzz-host-datagram (run by hand when the formats change).
add_executable(host-seed-corpus ${CMAKE_CURRENT_LIST_DIR}/host_seed_corpus.cpp)
target_link_libraries(host-seed-corpus PRIVATE sv-proto)
