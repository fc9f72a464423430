# File transfer each way through the real program on loopback against the bound of the same
# run (sealing and opening the same chunks on a bare socket), the program's resident set, and
# the download store's end of a file (the last write, flush and move).
if(TARGET sv-testclient AND TARGET sorvala-host)
  sv_add_bench(NAME bench-transfer-loopback
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_loopback.cpp
    LIBS sv-testclient sv-host sv-crypto sv-proto sv::sodium)
  target_include_directories(bench-transfer-loopback PRIVATE ${CMAKE_SOURCE_DIR}/apps/sorvala-host/tests)
  target_compile_definitions(bench-transfer-loopback PRIVATE SORVALA_HOST_PATH="$<TARGET_FILE:sorvala-host>")
  add_dependencies(bench-transfer-loopback sorvala-host)
endif()
