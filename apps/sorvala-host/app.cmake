# The program itself: command line, start-up and wiring, the pipeline hooks, the synthetic
# and screen pipeline assembly and the application object (library sorvala-app), the program
# sorvala-host, and their tests.
add_library(sorvala-app
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cli.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/hooks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline_d3d11.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/instance.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/startup.cpp
)
target_include_directories(sorvala-app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvala-app
  PUBLIC sorvala-ui sorvala-tray sorvala-clipboard sorvala-base sorvala-bonjour sorvala-signin sv-host sv-capture sv-media sv-audio sv-winaudio sv-platform
  PRIVATE sv::spng sv::fmt Threads::Threads)

add_executable(sorvala-host ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(sorvala-host PRIVATE sorvala-app)

if(WIN32)
  # A GUI program (no console of its own; --console attaches to the parent's), with its
  # manifest and the shell's application icon, drawn at build time.
  set(SV_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/sorvala-host.ico)
  set(SV_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/res/sorvala-host.manifest)
  find_program(SV_PYTHON3 python3 REQUIRED)
  add_custom_command(OUTPUT ${SV_ICON_FILE}
    COMMAND ${SV_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/res/make_icon.py ${SV_ICON_FILE}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/res/make_icon.py
    COMMENT "Drawing the application icon")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/res/sorvala-host.rc.in ${CMAKE_CURRENT_BINARY_DIR}/sorvala-host.rc @ONLY)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/sorvala-host.rc PROPERTIES
    OBJECT_DEPENDS "${SV_ICON_FILE};${SV_MANIFEST_FILE}")
  target_sources(sorvala-host PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/sorvala-host.rc)
  target_link_options(sorvala-host PRIVATE -mwindows)
endif()

# --- tests -------------------------------------------------------------------------------

sv_add_test(NAME sorvala-app-tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_cli_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_hooks_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_screen_hooks_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_pipeline_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_hostapp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_startup_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_d3d11_pipeline_test.cpp
  LIBS sorvala-app sv-host-testing sv::spng
  TIMEOUT 120)
if(TARGET sorvala-app-tests)
  # The temporary-folder and environment helpers of the port tests.
  target_include_directories(sorvala-app-tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tests)
endif()

# The screen's pipeline in process with the server on its real sockets: a driver reset that
# wedges Media Foundation's send and then its probe, at the program's own bounds.
sv_add_test(NAME sorvala-app-stuck-encoder-tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_d3d11_stuck_encoder_e2e_test.cpp
  LIBS sorvala-app sv-host-testing sv-media-testing sv-testclient
  TIMEOUT 240)
if(TARGET sorvala-app-stuck-encoder-tests)
  target_include_directories(sorvala-app-stuck-encoder-tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tests)
endif()

# The real program over loopback, driven by the test client and through its console.
sorvala_add_e2e_test(NAME sorvala-app-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_e2e_test.cpp
  LIBS sv-testclient sv-media-testing sv-capture sorvala-base sorvala-signin
  TIMEOUT 240)

# The real program on the screen's pipeline over a simulated two-monitor PC (a machine file),
# with Graphics Capture and with Desktop Duplication, checked by the pictures that arrive.
sorvala_add_e2e_test(NAME sorvala-app-d3d11-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_d3d11_e2e_test.cpp
  LIBS sv-testclient sv-media-testing sv-capture sv-platform sorvala-base
  TIMEOUT 240)

# The same over display changes: a mode change or a new monitor while idle and a mode change
# during a stream, and a capture start held for seconds while the session is served.
sorvala_add_e2e_test(NAME sorvala-app-display-change-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_display_change_e2e_test.cpp
  LIBS sv-testclient sv-media-testing sv-capture sv-platform sorvala-base
  TIMEOUT 240)

# The paired-device store's save held while the session goes on, and a quit waiting for it.
sorvala_add_e2e_test(NAME sorvala-app-store-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_store_e2e_test.cpp
  LIBS sv-testclient sorvala-base
  TIMEOUT 240)

# Files both ways between the real program and the test client, through loss, a cut
# connection, a full disk and a killed host; each file once whatever the device resends, and
# the session answering while a slow disk takes them.
sorvala_add_e2e_test(NAME sorvala-app-files-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_files_e2e_test.cpp
  LIBS sv-testclient sorvala-base
  TIMEOUT 600)

# The program's test tone (--synthetic --audio) heard by the test client.
sorvala_add_e2e_test(NAME sorvala-app-audio-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_audio_e2e_test.cpp
  LIBS sv-testclient sorvala-base
  TIMEOUT 180)

# Input and the client-drawn cursor end to end: the real program with the input record seam.
sorvala_add_e2e_test(NAME sorvala-app-input-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_input_e2e_test.cpp
  LIBS sv-testclient sv-capture sv::spng
  TIMEOUT 240)

# The Windows program under Wine, driven by the test client of this build: run by
# scripts/test-windows (not by ctest here, which has no Windows program to run).
if(NOT WIN32 AND NOT SV_FUZZ)
  add_executable(sorvala-wine-e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_e2e_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_paths_e2e_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_stream_start_e2e_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_tray_e2e_test.cpp)
  target_link_libraries(sorvala-wine-e2e PRIVATE sv-testclient sv-media-testing sv-capture sorvala-base
    GTest::gtest GTest::gtest_main)
endif()

# What those tests read of the program's windows under Wine (a task dialog's texts), which
# no X tool can read.
if(WIN32 AND NOT SV_FUZZ)
  add_executable(sv-wine-window-texts ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_window_texts.cpp)
endif()

# The real start-up and tray mode over the simulated desktop, scripted on standard input and
# printing what the shell shows, driven by the test client: a test program, not a front end.
if(NOT WIN32 AND NOT SV_FUZZ)
  add_executable(sorvala-host-simtray ${CMAKE_CURRENT_SOURCE_DIR}/tests/simtray_main.cpp)
  target_link_libraries(sorvala-host-simtray PRIVATE sorvala-app)
  sv_add_test(NAME sorvala-app-simtray-e2e-tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_simtray_e2e_test.cpp
    LIBS sv-testclient sorvala-base
    TIMEOUT 240)
  if(TARGET sorvala-app-simtray-e2e-tests)
    target_compile_definitions(sorvala-app-simtray-e2e-tests PRIVATE
      SORVALA_HOST_SIMTRAY_PATH="$<TARGET_FILE:sorvala-host-simtray>")
    add_dependencies(sorvala-app-simtray-e2e-tests sorvala-host-simtray)
  endif()
endif()

# A paired device's flood of same-named files and a stranger's flood of hellos, against the
# real program over loopback.
sorvala_add_e2e_test(NAME sorvala-app-floods-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_floods_e2e_test.cpp
  LIBS sv-testclient sorvala-base
  TIMEOUT 300)

# The program with its console into a pipe that nobody reads: the session, the pairings, the
# files and host.log go on; the console's own lines wait, and past its bound it says how many
# it dropped.
sorvala_add_e2e_test(NAME sorvala-app-console-e2e-tests
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_console_e2e_test.cpp
  LIBS sv-testclient sorvala-base
  TIMEOUT 180)
