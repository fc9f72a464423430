sv_add_fuzzer(NAME fuzz-crypto-open
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypto_open.cpp
  LIBS sv-crypto)
