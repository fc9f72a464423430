# Encoder latency and throughput: Kvazaar, and libx265 through the FFmpeg adapter as the
# reference a user would otherwise pick. Cross-built too, so that the Windows build's Kvazaar
# is timed under Wine beside the Linux one (the Windows FFmpeg has no libx265).
sv_add_bench(NAME bench-media
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_encoders.cpp
  LIBS sv-media WINE)
