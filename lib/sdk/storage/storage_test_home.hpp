#pragma once

// Test support: a fresh home directory for one test, so storage paths land in a temporary
// folder. Sets HOME to it and removes USERPROFILE; both come back when the object ends.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace ovix::sdk::testing {

class TestHome {
 public:
  TestHome() : old_home_(get("HOME")), old_profile_(get("USERPROFILE")) {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  ~TestHome() {
    restore("HOME", old_home_);
    restore("USERPROFILE", old_profile_);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  /// ~/.ovix/sdk
  std::filesystem::path storage_root() const { return dir_.path() / ".ovix" / "sdk"; }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  test::TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_profile_;
};

}  // namespace ovix::sdk::testing
