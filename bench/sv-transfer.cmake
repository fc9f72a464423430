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

# The Pongs to a second paired device while files land: 500 empty files at once, a large file
# completing while the disk is busy, and a session with files both ways.
if(TARGET sv-testclient AND TARGET sorvala-host)
  sv_add_bench(NAME bench-transfer-stalls
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_stalls.cpp
    LIBS sv-testclient sv-proto)
  target_include_directories(bench-transfer-stalls PRIVATE ${CMAKE_SOURCE_DIR}/apps/sorvala-host/tests)
  target_compile_definitions(bench-transfer-stalls PRIVATE SORVALA_HOST_PATH="$<TARGET_FILE:sorvala-host>")
  add_dependencies(bench-transfer-stalls sorvala-host)
endif()

# Each call of the files port that the transfer path makes, timed alone; on Linux and, cross-
# built, under Wine.
sv_add_bench(NAME bench-files-port
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_port.cpp
  LIBS sv-platform WINE)

# The memory received files make the host hold while its disk is behind: the download store
# with its disk held back and chunks arriving with gaps, then the real program receiving a
# file through 5 % loss onto the slow disk.
if(TARGET sv-testclient AND TARGET sorvala-host)
  sv_add_bench(NAME bench-download-memory
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_memory.cpp
    LIBS sv-testclient sv-host-testing sv-host sv-proto)
  target_include_directories(bench-download-memory PRIVATE ${CMAKE_SOURCE_DIR}/apps/sorvala-host/tests)
  target_compile_definitions(bench-download-memory PRIVATE SORVALA_HOST_PATH="$<TARGET_FILE:sorvala-host>")
  add_dependencies(bench-download-memory sorvala-host)
endif()
