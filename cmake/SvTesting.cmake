# sv_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [LABELS ...] [WINE])
# One test executable is one ctest entry; GoogleTest prints each case. WINE: the suite runs
# unchanged on Windows too, so the Windows build cross-builds it and runs it under Wine
# (scripts/test-windows); every other suite is built for Linux only.
function(sv_add_test)
  if(SV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "WINE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32 AND NOT T_WINE)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(SV_UNITY_TESTS)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # A fixture in a file's anonymous namespace is still the file's own in a batch; g++ only
    # sees that the file is included and warns as if it were a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${T_NAME} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # Tests replace the global operator new/delete over malloc/free to count allocations;
  # g++ then takes the inlined pair for a mismatch.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${T_NAME} PRIVATE -Wno-mismatched-new-delete)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# sv_add_fuzzer(NAME name SOURCES ... LIBS ... [FLAGS ...]): built only with SV_FUZZ. FLAGS are
# libFuzzer flags that scripts/test adds after its own when it runs the target.
function(sv_add_fuzzer)
  if(NOT SV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;FLAGS" ${ARGN})
  set_property(GLOBAL PROPERTY SV_FUZZER_FLAGS_${F_NAME} "${F_FLAGS}")
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address)
  set_property(GLOBAL APPEND PROPERTY SV_FUZZERS ${F_NAME})
endfunction()

# sv_add_bench(NAME name SOURCES ... LIBS ... [WINE]): Google Benchmark programs under bench/.
# WINE: also cross-built for Windows, to be run under Wine beside the Linux build.
function(sv_add_bench)
  if(SV_FUZZ OR NOT SV_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "WINE" "NAME" "SOURCES;LIBS" ${ARGN})
  if(WIN32 AND NOT B_WINE)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
