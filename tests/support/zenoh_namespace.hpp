#pragma once

// The host-local sharing namespace of a test process. The scouting override and the shared
// session of the client are process-wide and fixed by their first use, so every test of one
// process must see the same runtime folder and scouting group: a test that set its own would
// find the first test's override and a shared session in a folder already removed. The two
// variables are set before the first test of a test program that links this file runs and
// stay set for the life of the process (each process of a parallel run has its own group and
// folder).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::test {

/// Set in a child's environment by `zenoh_namespace_env`: the child takes the two variables as
/// they are given instead of making a namespace of its own.
inline constexpr std::string_view kZenohNamespaceGiven = "OVIX_TEST_ZENOH_NAMESPACE_GIVEN";

struct ZenohNamespace {
  std::string runtime_dir;  ///< XDG_RUNTIME_DIR of the process and its children
  std::string group;        ///< OVIX_ZENOH_SCOUTING_ADDRESS, a multicast address this process owns
};

/// Sets XDG_RUNTIME_DIR and OVIX_ZENOH_SCOUTING_ADDRESS once (the folder is removed at exit)
/// and returns them.
const ZenohNamespace& process_zenoh_namespace();

/// The two variables (and the marker) for a child that joins this process's namespace.
std::map<std::string, std::optional<std::string>> zenoh_namespace_env();

}  // namespace ovix::test
