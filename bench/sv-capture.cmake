# Benchmarks of the capture library's hot paths: the test pattern and the colour conversions.
if(TARGET sv-capture)
  sv_add_bench(NAME bench-capture
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/capture_pattern.cpp
      ${CMAKE_CURRENT_LIST_DIR}/capture_yuv.cpp
    LIBS sv-capture benchmark::benchmark_main WINE)
endif()

# Cursor capture over the simulated cursor: whole pictures, conversions and PNG encoding.
if(TARGET sv-capture)
  sv_add_bench(NAME bench-cursor
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cursor_capture.cpp
    LIBS sv-capture)
endif()

# The Windows capture's delivery path over the simulated GPU: its cost against the colour
# conversion, allocations once warm, and pacing at 60, 120 and 240 fps.
if(TARGET sv-capture)
  sv_add_bench(NAME bench-capture-pacing
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pacing.cpp
    LIBS sv-capture)
  if(TARGET bench-capture-pacing)
    # It replaces operator new to count allocations.
    target_compile_options(bench-capture-pacing PRIVATE -Wno-mismatched-new-delete)
  endif()
endif()
