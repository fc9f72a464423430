sv_add_bench(NAME bench-audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_chain.cpp
  LIBS sv-audio sv-winaudio)
if(TARGET bench-audio)
  # Counts heap allocations with the protocol tests' counter.
  target_include_directories(bench-audio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../crates/sv-proto/tests)
  target_compile_options(bench-audio PRIVATE -Wno-mismatched-new-delete)
endif()

# A plain program: the host server, sockets and test client on loopback (the test client,
# and so this program, is built for Linux only).
if(NOT SV_FUZZ AND SV_BENCH AND NOT WIN32)
  add_executable(bench-audio-latency ${CMAKE_CURRENT_LIST_DIR}/audio_latency.cpp)
  target_link_libraries(bench-audio-latency PRIVATE sv-host-testing sv-host sv-testclient sv-audio)
endif()
