# The clipboard's image decoders (compiled from the program's sources: the program itself is
# not built for fuzzing) and the clipboard channel.
sv_add_fuzzer(NAME fuzz-clipboard-images
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_images.cpp
          ${CMAKE_SOURCE_DIR}/apps/sorvala-host/src/clipboard/images.cpp
  LIBS sv-png)
if(TARGET fuzz-clipboard-images)
  target_include_directories(fuzz-clipboard-images PRIVATE ${CMAKE_SOURCE_DIR}/apps/sorvala-host/src)
endif()

sv_add_fuzzer(NAME fuzz-clipboard-chunks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_chunks.cpp
  LIBS sv-transfer)
