sv_add_bench(NAME bench-crypto
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypto_seal.cpp
  LIBS sv-crypto sv::sodium WINE)
