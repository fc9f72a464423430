# The program's name for the capture library's PNG wrapper (png.hpp), which the tray's tests
# take too.
add_library(sorvala-png INTERFACE)
target_include_directories(sorvala-png INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvala-png INTERFACE sv-png)

# The program's clipboard synchronisation: images (over the capture library's PNG wrapper),
# Windows clipboard access over the clipboard port, the reader and the writer threads.

add_library(sorvala-clipboard
  ${CMAKE_CURRENT_SOURCE_DIR}/src/clipboard/images.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/clipboard/access.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/clipboard/monitor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/clipboard/watch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/clipboard/writer.cpp)
target_include_directories(sorvala-clipboard PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvala-clipboard
  PUBLIC sorvala-png sorvala-ui sorvala-text sv-transfer sv-host sv-platform sv::fmt Threads::Threads)

# The images' logic (DIB and PNG both ways) runs unchanged under Wine too.
sv_add_test(NAME sorvala-clipboard-image-tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/clipboard_images_test.cpp
  LIBS sorvala-clipboard sv::spng sv::zlib
  TIMEOUT 120 WINE)

sv_add_test(NAME sorvala-clipboard-tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/clipboard_access_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/clipboard_writer_test.cpp
  LIBS sorvala-clipboard sv::spng sv::zlib
  TIMEOUT 120)
if(TARGET sorvala-clipboard-tests)
  target_include_directories(sorvala-clipboard-tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tests)
endif()

# Whether other programs wait on the writer, against the real Win32 clipboard under Wine.
if(WIN32)
  sv_add_test(NAME sorvala-clipboard-owner-wine-tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/clipboard_owner_wine_test.cpp
    LIBS sorvala-clipboard sv::spng sv::zlib
    TIMEOUT 120 WINE)
endif()

# The PNG bomb is judged by the largest allocation the decoder's caller makes.
sv_add_test(NAME sorvala-clipboard-alloc-tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/clipboard_alloc_test.cpp
  LIBS sorvala-clipboard sv::spng sv::zlib
  TIMEOUT 60 WINE)
if(TARGET sorvala-clipboard-alloc-tests)
  target_include_directories(sorvala-clipboard-alloc-tests PRIVATE ${CMAKE_SOURCE_DIR}/crates/sv-proto/tests)
endif()

# The real program's clipboard over loopback with the test client, its PC clipboard the
# simulated one in a file that the test reads too.
sorvala_add_e2e_test(NAME sorvala-app-clipboard-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_clipboard_e2e_test.cpp
  LIBS sv-testclient sorvala-clipboard sorvala-base sv::spng sv::zlib
  TIMEOUT 240)
