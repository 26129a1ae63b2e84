# Each folder is one library built from the sources it holds; its
# tests/*_test.cpp become one test program, named <prefix>_tests, so that a
# folder's tests build and link once.
# RECURSE: the library also takes its sub-folders (screens grouped by area),
# except tests/.
function(kavro_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "LIBS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE _src CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    list(FILTER _src EXCLUDE REGEX "/tests/")
  else()
    file(GLOB _src CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  endif()
  if(NOT _src)
    set(_src "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# NO_QT: plain programs (the helper, the launcher) test without Qt's main.
# Every test still runs in a process of its own: CTest starts the program once
# per test with a filter.
function(kavro_tests prefix)
  cmake_parse_arguments(ARG "NO_QT" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  set(_exe "${prefix}_tests")
  add_executable(${_exe} ${_tests})
  # A test program's files compile in batches of eight, so the headers they
  # share (Qt, the JSON library, GoogleTest) are parsed once per batch, and
  # at -Og: the code under test keeps the libraries' optimisation. Together
  # they take a fifth of the compile time. Fixtures in anonymous namespaces
  # are fine in a batch; the warning for them is not.
  set_target_properties(${_exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${_exe} PRIVATE -Og -Wno-subobject-linkage)
  if(ARG_NO_QT)
    target_link_libraries(${_exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  else()
    target_link_libraries(${_exe} PRIVATE ${ARG_LIBS} kavro_testsupport GTest::gtest GTest::gmock)
  endif()
  target_compile_definitions(${_exe} PRIVATE
    KAVRO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
    KAVRO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KAVRO_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TEST_PREFIX "${prefix}.")
endfunction()
