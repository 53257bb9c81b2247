# Every <name>_test.cpp in a tests folder becomes one GoogleTest program,
# and each of its tests one CTest test.
if(WORDWHIRL_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# wordwhirl_add_tests(<folder> LIBRARIES <libs...> [LABEL <label>])
# The label groups programs for the stages of scripts/run-tests: "engine" and
# "app" run under the sanitizers too, "desktop" needs a display or sound server.
function(wordwhirl_add_tests folder)
  if(NOT WORDWHIRL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "LIBRARIES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main GTest::gmock)
    # Programs named *_vulkan_test use the software Vulkan device, which
    # ggml hides unless named, and which is not safe to share: one at a time,
    # beside the other tests.
    # They carry the label "vulkan" (the driver is not built for sanitizers).
    set(properties LABELS "${ARG_LABEL}")
    if(name MATCHES "_vulkan_test$")
      set(properties LABELS vulkan RESOURCE_LOCK lavapipe ENVIRONMENT "GGML_VK_VISIBLE_DEVICES=0")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${properties}
                         WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()
