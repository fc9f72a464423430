# The user interface pieces: controller interfaces, menu model and commands, host events to
# UI actions, the console pairing prompt and the console front end.
set(SORVALA_UI ${CMAKE_CURRENT_SOURCE_DIR}/src/ui)
add_library(sorvala-ui
  ${SORVALA_UI}/frontend.cpp
  ${SORVALA_UI}/labels.cpp
  ${SORVALA_UI}/menu.cpp
  ${SORVALA_UI}/acknowledgements.cpp
  $<IF:$<BOOL:${WIN32}>,${SORVALA_UI}/acknowledgements_windows.cpp,${SORVALA_UI}/acknowledgements_linux.cpp>
  ${SORVALA_UI}/menu_commands.cpp
  ${SORVALA_UI}/events.cpp
  ${SORVALA_UI}/prompts.cpp
  ${SORVALA_UI}/console.cpp)
target_include_directories(sorvala-ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvala-ui
  PUBLIC sorvala-base sorvala-signin sv-host sv-capture sv-crypto sv-transfer Threads::Threads
  PRIVATE sv::fmt)

sv_add_test(NAME sorvala-ui-tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ui_menu_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ui_events_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ui_console_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ui_commands_test.cpp
  LIBS sorvala-ui TIMEOUT 60)
if(TARGET sorvala-ui-tests)
  # The command tests use the temporary home of the foundations' tests.
  target_include_directories(sorvala-ui-tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tests)
endif()
