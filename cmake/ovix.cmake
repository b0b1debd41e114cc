# ovix_library(<layer> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds lib/<layer> into the static library ovix_<layer> from every .cpp below the folder
# except *_test.cpp, and the tests beside the code (*_test.cpp) into ovix_<layer>_tests.
# Includes are rooted at lib/ and src/.
function(ovix_library layer)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources ${all_sources})
  set(tests ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  set(target ovix_${layer})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})

  if(OVIX_BUILD_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    target_include_directories(${target}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    set_target_properties(${target}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "OVIX_TELEMETRY_NO_UPLOAD=1;OVIX_NO_UPDATE_CHECK=1")
  endif()
endfunction()
