sv_add_bench(NAME bench-host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_server.cpp
  LIBS sv-host-testing sv-host sv::sodium)

sv_add_bench(NAME bench-host-video
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_video.cpp
  LIBS sv-host-testing sv-host sv::sodium)
if(TARGET bench-host-video)
  # Counts heap allocations with the protocol tests' counter.
  target_include_directories(bench-host-video PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../crates/sv-proto/tests)
  target_compile_options(bench-host-video PRIVATE -Wno-mismatched-new-delete)
endif()

# The host's own time per frame through the real pieces: synthetic source, server on its
# sockets, encoder worker and CPU sink, the test client on loopback.
if(TARGET sv-capture)
  sv_add_bench(NAME bench-host-pipeline
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_pipeline.cpp
    LIBS sv-host-testing sv-host sv-capture sv-testclient sv::sodium)
endif()

# How far strangers' handshakes grow the event channel while the front end reads nothing.
sv_add_bench(NAME bench-host-event-flood
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_event_flood.cpp
  LIBS sv-host-testing sv-host sv::sodium)

# Input over loopback: a 16-event batch to its acknowledgement against Ping to Pong.
if(TARGET sv-testclient)
  sv_add_bench(NAME bench-host-input
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_input_loopback.cpp
    LIBS sv-host-testing sv-host sv-testclient sv::sodium)
endif()

# The transfer engine's timers while datagrams arrive every 4 ms (and every 50 ms).
sv_add_bench(NAME bench-host-transfer-timers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_transfer_timers.cpp
  LIBS sv-host-testing sv-host sv::sodium)

# A paired device's reconnects while a stranger floods the host with hellos.
sv_add_bench(NAME bench-host-hello-flood
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_hello_flood.cpp
  LIBS sv-host-testing sv-host sv::sodium)

# The download store's free-name search: one name thousands of times against distinct names.
sv_add_bench(NAME bench-download-names
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_names.cpp
  LIBS sv-host)
