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
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    # Header-only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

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

# ovix_single_file_targets(<suffix> <libs>...): every <name><suffix>.cpp in the current folder
# becomes the executable <name>, linked with the given libraries.
function(ovix_single_file_targets suffix)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*${suffix}.cpp)
  set(result "")
  foreach(file ${files})
    get_filename_component(name ${file} NAME_WE)
    add_executable(${name} ${file})
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/tests)
    list(APPEND result ${name})
  endforeach()
  set(OVIX_SINGLE_FILE_TARGETS ${result} PARENT_SCOPE)
endfunction()

# Every ovix_* library target that exists, bottom layer last (for linking tools and benches).
function(ovix_existing_libraries out)
  set(result "")
  foreach(layer recording doctor sdk tactile_calibrator korvel client hand core zenoh platform base)
    if(TARGET ovix_${layer})
      list(APPEND result ovix_${layer})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
