# Shared build rules of the tree.

add_library(lyr_warnings INTERFACE)
target_compile_options(lyr_warnings INTERFACE -Wall -Wextra)

# Sanitizer and fuzz builds are selected by presets through LYR_SANITIZE.
set(LYR_SANITIZE "" CACHE STRING "address;undefined, thread, or empty")
if(LYR_SANITIZE)
  string(REPLACE ";" "," _san "${LYR_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
  if("thread" IN_LIST LYR_SANITIZE)
    add_compile_definitions(LYR_NO_TARGET_CLONES)
  endif()
endif()

# Under ThreadSanitizer every test reads tsan.supp, which drops reports from inside the libraries
# that are not instrumented (Qt, fonts, DDS).
set(LYR_TSAN_ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")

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
    set(environment "")
    if("thread" IN_LIST LYR_SANITIZE)
      set(environment ENVIRONMENT "${LYR_TSAN_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${environment})
  endif()
endfunction()

# lyr_add_qtest(<name> SOURCES files... LIBS targets...)
# One QtTest executable (the calling folder finds Qt6 Widgets and Test); it runs on the offscreen
# platform, so no display is needed.
function(lyr_add_qtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT LYR_BUILD_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test Qt6::Widgets lyr_warnings)
  if(LYR_BUILD_TESTS)
    add_test(NAME ${name} COMMAND ${name})
    set(environment "QT_QPA_PLATFORM=offscreen")
    if("thread" IN_LIST LYR_SANITIZE)
      list(APPEND environment "${LYR_TSAN_ENVIRONMENT}")
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 ENVIRONMENT "${environment}")
  endif()
endfunction()

# lyr_install_programs(): installs every executable built into build/bin (the programs; tests,
# benchmarks and fuzz targets have folders of their own), the documents and the udev example.
# lyr_collect_targets(dir out): every target defined in dir and the folders below it.
function(lyr_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    lyr_collect_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(lyr_collect_programs dir out)
  lyr_collect_targets(${dir} targets)
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(outdir ${t} RUNTIME_OUTPUT_DIRECTORY)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(type STREQUAL "EXECUTABLE" AND outdir STREQUAL "${CMAKE_BINARY_DIR}/bin" AND NOT excluded)
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# lyr_collect_fuzz_targets(dir out): the executables named fuzz_* defined in dir and below.
function(lyr_collect_fuzz_targets dir out)
  lyr_collect_targets(${dir} targets)
  list(FILTER targets INCLUDE REGEX "^fuzz_")
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(lyr_install_programs)
  include(GNUInstallDirs)
  lyr_collect_programs(${CMAKE_SOURCE_DIR} programs)
  if(programs)
    install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/tools/udev/70-usbdaq.rules DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endfunction()
