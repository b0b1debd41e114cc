# Build facts that `ovix --version` shows. The commit is the SDK's, written at every build
# (lib/sdk/logs/build_commit.cmake); the target and profile are fixed when the folder is
# configured. Included from src/CMakeLists.txt after the ovix_cli target exists.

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
