sv_add_bench(NAME bench-clipboard-images
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_images.cpp
  LIBS sorvala-clipboard sv::spng)
