# The user interface pieces: controller interfaces, menu model and commands, host events to
# UI actions, the console pairing prompt and the console front end.
add_library(sorvala-ui INTERFACE)
target_include_directories(sorvala-ui INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvala-ui INTERFACE sorvala-base sorvala-signin sv-host sv-capture sv-crypto sv::fmt Threads::Threads)
