#include "support/zenoh_namespace.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.hpp"

namespace ovix::test {

const ZenohNamespace& process_zenoh_namespace() {
  static const ZenohNamespace ns = [] {
    ZenohNamespace out;
    if (::getenv(std::string(kZenohNamespaceGiven).c_str()) != nullptr) {
      // A child of a test: it joins the namespace its parent gave it, as it was given.
      const char* dir = ::getenv("XDG_RUNTIME_DIR");
      const char* group = ::getenv("OVIX_ZENOH_SCOUTING_ADDRESS");
      out.runtime_dir = dir != nullptr ? dir : "";
      out.group = group != nullptr ? group : "";
      return out;
    }
    static const TempDir folder;
    out.runtime_dir = folder.path().string();
    const auto pid = static_cast<unsigned>(::getpid());
    // 239.255.x.y:port from the process id: parallel test processes never share a group.
    out.group =
        fmt::format("239.255.{}.{}:{}", (pid >> 8) & 0xFF, pid & 0xFF, 10000 + (pid >> 16) % 50000);
    ::setenv("XDG_RUNTIME_DIR", out.runtime_dir.c_str(), 1);
    ::setenv("OVIX_ZENOH_SCOUTING_ADDRESS", out.group.c_str(), 1);
    // Children that inherit this environment (a death test's re-run, a fork) join this
    // namespace instead of making a folder of their own that they could not remove.
    ::setenv(std::string(kZenohNamespaceGiven).c_str(), "1", 1);
    return out;
  }();
  return ns;
}

std::map<std::string, std::optional<std::string>> zenoh_namespace_env() {
  const ZenohNamespace& ns = process_zenoh_namespace();
  return {{"XDG_RUNTIME_DIR", ns.runtime_dir},
          {"OVIX_ZENOH_SCOUTING_ADDRESS", ns.group},
          {std::string(kZenohNamespaceGiven), "1"}};
}

}  // namespace ovix::test

namespace ovix::test {
namespace {
// Set before the first test runs: a test that opens the shared session without asking for the
// namespace (a scan, a connect by serial number) still meets only this process's sessions.
[[maybe_unused]] const bool kSetAtStart = (process_zenoh_namespace(), true);
}  // namespace
}  // namespace ovix::test
