# Build facts that `ovix --version` shows.
#
# Included from src/CMakeLists.txt after the ovix_cli target exists. The same file also runs in
# script mode (cmake -P) at every build to write the commit source; it rewrites that file only
# when the commit changed, so an unchanged commit costs neither a compile nor a relink.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DSOURCE_DIR=<repository> -DOUT=<generated .cpp>
  set(commit "unknown")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(commit "${head}")
    endif()
  endif()
  set(text "// Generated at build time from git; do not edit.\n#include \"app/build_info.hpp\"\n\nnamespace ovix::cli {\n\nstd::string_view build_commit() noexcept { return \"${commit}\"; }\n\n}  // namespace ovix::cli\n")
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

set(ovix_commit_source ${CMAKE_CURRENT_BINARY_DIR}/generated/build_commit.cpp)
if(NOT EXISTS ${ovix_commit_source})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                  -DOUT=${ovix_commit_source} -P ${CMAKE_CURRENT_LIST_FILE})
endif()
add_custom_target(ovix_build_commit
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${ovix_commit_source}
          -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${ovix_commit_source}
  VERBATIM)

target_sources(ovix_cli PRIVATE ${ovix_commit_source})
add_dependencies(ovix_cli ovix_build_commit)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(ovix_target_os "unknown-linux-gnu")
else()
  string(TOLOWER "unknown-${CMAKE_SYSTEM_NAME}" ovix_target_os)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ovix_profile "debug")
else()
  set(ovix_profile "release")
endif()
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/build_info.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "OVIX_BUILD_TARGET=\"${CMAKE_SYSTEM_PROCESSOR}-${ovix_target_os}\""
             "OVIX_BUILD_PROFILE=\"${ovix_profile}\"")
