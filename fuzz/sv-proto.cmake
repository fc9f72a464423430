sv_add_fuzzer(NAME fuzz-proto-decoders
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_decoders.cpp
  LIBS sv-proto)

# Writes the seed corpus in fuzz/corpus/fuzz-proto-decoders (run by hand when the formats change).
add_executable(proto-seed-corpus ${CMAKE_CURRENT_LIST_DIR}/proto_seed_corpus.cpp)
target_link_libraries(proto-seed-corpus PRIVATE sv-proto)
