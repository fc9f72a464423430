# The tray front end: the window and its procedure, the notification-area icon, drawn at run
# time, its entry in the notification area, and the popup menu.
set(SORVALA_TRAY_UI ${CMAKE_CURRENT_SOURCE_DIR}/src/ui)
add_library(sorvala-tray
  ${SORVALA_TRAY_UI}/icon.cpp
  ${SORVALA_TRAY_UI}/tray_icon.cpp
  ${SORVALA_TRAY_UI}/tray_menu.cpp
  ${SORVALA_TRAY_UI}/tray.cpp
  ${SORVALA_TRAY_UI}/send_files.cpp
  ${SORVALA_TRAY_UI}/tray_prompt.cpp)
target_include_directories(sorvala-tray PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvala-tray PUBLIC sorvala-ui sorvala-base sorvala-clipboard sv-platform)
# The icon's samples are plain single-precision results in the order written, whatever the
# compiler (g++, clang, mingw): no contraction into fused multiply-adds, never fast-math.
set_source_files_properties(${SORVALA_TRAY_UI}/icon.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)

# The golden pictures are read from the source tree (under Wine through Z:, the Linux root).
if(WIN32)
  set(SORVALA_TRAY_ICON_GOLDEN "Z:${CMAKE_CURRENT_SOURCE_DIR}/tests/golden/tray-icon")
else()
  set(SORVALA_TRAY_ICON_GOLDEN "${CMAKE_CURRENT_SOURCE_DIR}/tests/golden/tray-icon")
endif()
sv_add_test(NAME sorvala-tray-icon-tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray_icon_test.cpp
  LIBS sorvala-tray sorvala-png
  TIMEOUT 60 WINE)
if(TARGET sorvala-tray-icon-tests)
  target_compile_definitions(sorvala-tray-icon-tests PRIVATE
    SORVALA_TRAY_ICON_GOLDEN_DIR="${SORVALA_TRAY_ICON_GOLDEN}")
  # The plain evaluator must round exactly as the renderer does.
  target_compile_options(sorvala-tray-icon-tests PRIVATE -ffp-contract=off)
endif()

# The window, the icon's entry and the menu over the simulated shell, window, clipboard and
# registry.
sv_add_test(NAME sorvala-tray-tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray_icon_update_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray_menu_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/send_files_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray_prompt_test.cpp
  LIBS sorvala-tray
  TIMEOUT 60)
if(TARGET sorvala-tray-tests)
  target_include_directories(sorvala-tray-tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tests)
endif()

# Writes every icon picture and the ×8 contact sheet into a folder.
if(NOT SV_FUZZ)
  add_executable(sorvala-tray-icon-sheet ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray_icon_sheet.cpp)
  target_link_libraries(sorvala-tray-icon-sheet PRIVATE sorvala-tray sorvala-png)
endif()
