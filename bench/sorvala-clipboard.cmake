sv_add_bench(NAME bench-clipboard-images
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_images.cpp
  LIBS sorvala-clipboard sv::spng)

# A clipboard text and a clipboard image client to clipboard and back through the server on
# its sockets, the program's writer over the simulated clipboard and the test client on
# loopback.
sv_add_bench(NAME bench-clipboard-roundtrip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_roundtrip.cpp
  LIBS sorvala-clipboard sv-host-testing sv-host sv-testclient sv::sodium sv::spng)
