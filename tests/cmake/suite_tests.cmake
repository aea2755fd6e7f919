# Registers one CTest test per GoogleTest suite of a test program: kvt_suite_tests(<target>
# [PREFIX <p>] [TIMEOUT <s>]). The suites are listed when ctest starts (and again only when the
# program is newer than the list), so a new test needs no CMake run.
#
# A suite runs in one process: starting a sanitized program costs far more than most tests, and
# one process per test made the run about ten times slower than the tests themselves.

set(KVT_SUITE_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/suite_list.cmake)

function(kvt_suite_tests target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The suites of the ThreadSanitizer phase (KVT_TSAN_SUITES in tests/CMakeLists.txt).
  set(tsan "")
  list(FIND KVT_TSAN_SUITES ${target} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET KVT_TSAN_SUITES ${at} tsan)
    if(TARGET tsan_tests)
      add_dependencies(tsan_tests ${target})
    endif()
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(KVT_SUITE_EXE [==[$<TARGET_FILE:${target}>]==])
set(KVT_SUITE_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.txt]==])
set(KVT_SUITE_PREFIX [==[${ARG_PREFIX}]==])
set(KVT_SUITE_TIMEOUT ${ARG_TIMEOUT})
set(KVT_SUITE_TARGET ${target})
set(KVT_SUITE_TSAN [==[${tsan}]==])
include([==[${KVT_SUITE_LIST_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
