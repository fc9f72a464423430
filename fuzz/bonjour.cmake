# The multicast DNS message decoder reads packets from any machine on the link.
sv_add_fuzzer(NAME fuzz-dns-codec SOURCES ${CMAKE_SOURCE_DIR}/fuzz/bonjour_dns.cpp LIBS sorvala-dns)

# The responder's core as a whole, one packet per input, its state carried across inputs.
sv_add_fuzzer(NAME fuzz-responder-core SOURCES ${CMAKE_SOURCE_DIR}/fuzz/bonjour_responder.cpp LIBS sorvala-responder-core)

# Writes the seed corpus in fuzz/corpus/fuzz-responder-core (run by hand when the formats change).
add_executable(responder-seed-corpus ${CMAKE_CURRENT_LIST_DIR}/responder_seed_corpus.cpp)
target_link_libraries(responder-seed-corpus PRIVATE sorvala-dns)
