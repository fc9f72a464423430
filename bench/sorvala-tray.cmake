# The tray icon's drawing: the vector renderer against the plain evaluator of its tests; the
# popup menu with 500 paired devices over the simulated menus.
if(TARGET sorvala-tray)
  sv_add_bench(NAME bench-tray-icon
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_icon.cpp
    LIBS sorvala-tray)
  if(TARGET bench-tray-icon)
    target_include_directories(bench-tray-icon PRIVATE ${CMAKE_SOURCE_DIR}/apps/sorvala-host/tests)
    # The plain evaluator rounds as the renderer does.
    target_compile_options(bench-tray-icon PRIVATE -ffp-contract=off)
  endif()
  sv_add_bench(NAME bench-tray-menu
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_menu.cpp
    LIBS sorvala-tray)
endif()
