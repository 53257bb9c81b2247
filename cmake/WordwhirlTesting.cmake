# Every <name>_test.cpp in a tests folder becomes one GoogleTest program,
# and each of its tests one CTest test.
if(WORDWHIRL_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# wordwhirl_test_label_wanted(<label> <out variable>): whether programs of
# this label are made in this build.
function(wordwhirl_test_label_wanted label out)
  if(WORDWHIRL_TESTS AND (NOT WORDWHIRL_TEST_LABELS OR label IN_LIST WORDWHIRL_TEST_LABELS))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The headers every test program includes, compiled once for all of them:
# GoogleTest's alone take most of a small test's compile time. Clang only:
# GCC forgets, through a precompiled header, that its diagnostics fall in
# system headers, and warns there.
function(wordwhirl_test_precompiled_headers)
  if(TARGET wordwhirl_test_pch OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/wordwhirl_test_pch.cpp")
  file(WRITE "${source}" "// The precompiled headers' own translation unit.\n")
  add_library(wordwhirl_test_pch OBJECT "${source}")
  # Compiled as the test programs are, position-independent for an executable.
  set_target_properties(wordwhirl_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(wordwhirl_test_pch PRIVATE -fPIE ${WORDWHIRL_TEST_COMPILE_OPTIONS})
  target_link_libraries(wordwhirl_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(wordwhirl_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <algorithm> <cmath> <cstdint> <filesystem> <functional> <memory> <string>
    <vector>)
endfunction()

# wordwhirl_add_tests(<folder> LIBRARIES <libs...> [LABEL <label>])
# The label groups programs for the stages of scripts/run-tests: "engine" and
# "app" run under the sanitizers, "desktop" needs a display or sound server,
# "vulkan" the software Vulkan device. With WORDWHIRL_TEST_LABELS set, only
# the programs of those labels are made.
function(wordwhirl_add_tests folder)
  if(NOT WORDWHIRL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "LIBRARIES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  wordwhirl_test_precompiled_headers()
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    set(label "${ARG_LABEL}")
    if(name MATCHES "_vulkan_test$")
      set(label vulkan)
    endif()
    wordwhirl_test_label_wanted(${label} wanted)
    if(NOT wanted)
      continue()
    endif()
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_options(${name} PRIVATE ${WORDWHIRL_TEST_COMPILE_OPTIONS})
    if(TARGET wordwhirl_test_pch)
      target_precompile_headers(${name} REUSE_FROM wordwhirl_test_pch)
    endif()
    # Programs named *_vulkan_test use the software Vulkan device, which
    # ggml hides unless named, and which is not safe to share: one at a time,
    # beside the other tests.
    # They carry the label "vulkan" (the driver is not built for sanitizers).
    set(properties LABELS "${label}")
    if(label STREQUAL "vulkan")
      set(properties LABELS vulkan RESOURCE_LOCK lavapipe ENVIRONMENT "GGML_VK_VISIBLE_DEVICES=0")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${properties}
                         WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()
