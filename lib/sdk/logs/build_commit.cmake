# The commit this build was made from, for the SDK log's first line and `ovix --version`.
#
# Included from lib/sdk/CMakeLists.txt after the ovix_sdk target exists. The same file also
# runs in script mode (cmake -P) at every build to write the commit source; it rewrites that
# file only when the commit changed, so an unchanged commit costs neither a compile nor a relink.
#
# The commit is the build environment's OVIX_SDK_GIT_COMMIT (as the build sees it, else as the
# folder was configured with), else the source tree's HEAD, else "unknown". A commit is taken
# only in its full form: 40 lower-case hexadecimal characters.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DSOURCE_DIR=<repository> -DOUT=<generated .cpp> [-DCONFIGURED_COMMIT=<text>]
  set(commit "")
  foreach(candidate "$ENV{OVIX_SDK_GIT_COMMIT}" "${CONFIGURED_COMMIT}")
    string(LENGTH "${candidate}" length)
    if(commit STREQUAL "" AND candidate MATCHES "^[0-9a-f]+$" AND length EQUAL 40)
      set(commit "${candidate}")
    endif()
  endforeach()
  if(commit STREQUAL "")
    set(commit "unknown")
    find_program(GIT_PROGRAM git)
    if(GIT_PROGRAM)
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse HEAD
                      OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      string(LENGTH "${head}" length)
      if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$" AND length EQUAL 40)
        set(commit "${head}")
      endif()
    endif()
  endif()
  set(text "// Generated at build time; do not edit.\n#include \"sdk/logs/build_commit.hpp\"\n\nnamespace ovix::sdk {\nnamespace {\n\n// Kept as one text with its key, so that the commit can be found in the binary.\nconstexpr std::string_view kCommitRecord = \"OVIX_SDK_GIT_COMMIT=${commit}\";\nconstexpr std::size_t kKeySize = 20;\n\n}  // namespace\n\nstd::string_view sdk_git_commit() noexcept { return kCommitRecord.substr(kKeySize); }\n\n}  // namespace ovix::sdk\n")
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
  endif()
  return()
endif()

set(ovix_commit_source ${CMAKE_CURRENT_BINARY_DIR}/generated/build_commit_value.cpp)
set(ovix_commit_command ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DOUT=${ovix_commit_source} "-DCONFIGURED_COMMIT=$ENV{OVIX_SDK_GIT_COMMIT}"
    -P ${CMAKE_CURRENT_LIST_FILE})
if(NOT EXISTS ${ovix_commit_source})
  execute_process(COMMAND ${ovix_commit_command})
endif()
add_custom_target(ovix_build_commit COMMAND ${ovix_commit_command}
                  BYPRODUCTS ${ovix_commit_source} VERBATIM)
target_sources(ovix_sdk PRIVATE ${ovix_commit_source})
add_dependencies(ovix_sdk ovix_build_commit)

# The test compares the commit with the HEAD of this source tree. It learns the tree from a
# file of its own, so that the test compiles with the other files of its folder and the same in
# every checkout.
if(TARGET ovix_sdk_tests)
  set(ovix_source_tree_source ${CMAKE_CURRENT_BINARY_DIR}/generated/test_source_tree.cpp)
  string(CONCAT ovix_source_tree_text "// Generated at configure time; do not edit.\n"
         "namespace ovix::test {\n" "extern const char kSourceTree[];\n"
         "const char kSourceTree[] = \"${PROJECT_SOURCE_DIR}\";\n" "}  // namespace ovix::test\n")
  file(CONFIGURE OUTPUT ${ovix_source_tree_source} CONTENT "${ovix_source_tree_text}")
  target_sources(ovix_sdk_tests PRIVATE ${ovix_source_tree_source})
endif()
