# Shared build rules of the tree.

add_library(lyr_warnings INTERFACE)
target_compile_options(lyr_warnings INTERFACE -Wall -Wextra)

# Sanitizer and fuzz builds are selected by presets through LYR_SANITIZE.
set(LYR_SANITIZE "" CACHE STRING "address;undefined, thread, or empty")
if(LYR_SANITIZE)
  string(REPLACE ";" "," _san "${LYR_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
endif()

# lyr_add_gtest(<name> SOURCES files... LIBS targets...)
# One GoogleTest executable per folder of tests; each test case becomes a CTest test. With
# LYR_BUILD_TESTS off (fuzz builds) the target still exists, outside `all` and without CTest
# tests, so folders may set its properties unconditionally.
function(lyr_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(LYR_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock lyr_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(LYR_BUILD_TESTS)
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
