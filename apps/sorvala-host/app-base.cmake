# The program's foundations: log, settings, paired-device store and identity, shell and
# folder helpers, localized texts.
add_library(sorvala-base
  ${CMAKE_CURRENT_SOURCE_DIR}/src/ending.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/line_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/standard_output.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/saver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/identity.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/shell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/strings.cpp
)
target_include_directories(sorvala-base PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(sorvala-base PUBLIC sorvala-text sv-platform sv-crypto sv-proto PRIVATE sv::fmt Threads::Threads)

set(SORVALA_BASE_TESTS)
foreach(name log line_queue saver settings store shell strings)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_test.cpp)
    list(APPEND SORVALA_BASE_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_test.cpp)
  endif()
endforeach()
if(SORVALA_BASE_TESTS)
  sv_add_test(NAME sorvala-base-tests SOURCES ${SORVALA_BASE_TESTS} LIBS sorvala-base sv::fmt TIMEOUT 60)
endif()
if(TARGET sorvala-base-tests)
  # The tests share the temporary-folder helpers of the port tests.
  target_include_directories(sorvala-base-tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/tests)
endif()
