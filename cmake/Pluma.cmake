# Shared helpers for the per-directory CMakeLists files.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest CONFIG QUIET)
if(NOT GTest_FOUND)
  find_package(GTest REQUIRED)
endif()

set(PLUMA_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/src)

# pluma_library(<name> SOURCES ... [DEPS ...])
# One library per directory; headers are included as "dir/sub/file.h" from src/.
function(pluma_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PLUMA_SOURCE_ROOT} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# pluma_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable registered as one CTest test.
function(pluma_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${PLUMA_SOURCE_ROOT})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PLUMA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PLUMA_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# pluma_bench(<name> SOURCES ... [DEPS ...]) — a Google Benchmark executable.
function(pluma_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PLUMA_SOURCE_ROOT})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
