sv_add_bench(NAME bench-audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_chain.cpp
  LIBS sv-audio sv-winaudio)
if(TARGET bench-audio)
  # Counts heap allocations with the protocol tests' counter.
  target_include_directories(bench-audio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../crates/sv-proto/tests)
  target_compile_options(bench-audio PRIVATE -Wno-mismatched-new-delete)
endif()
