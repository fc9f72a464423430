# The multicast DNS message decoder reads packets from any machine on the link.
sv_add_fuzzer(NAME fuzz-dns-codec SOURCES ${CMAKE_SOURCE_DIR}/fuzz/bonjour_dns.cpp LIBS sorvala-dns)
