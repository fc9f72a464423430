sv_add_fuzzer(NAME fuzz-transfer-engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_engine.cpp
  LIBS sv-transfer)
