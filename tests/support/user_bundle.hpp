#pragma once

// A user-data bundle made as a user makes one: a user with two hand models, exported by the
// built `ovix`. Header-only.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace ovix::test {

/// The users' registry of the HOME `home`, as text (empty when it has none).
inline std::string registry_of(const std::filesystem::path& home) {
  return read_file(home / ".ovix" / "sdk" / "users" / "registry.toml");
}

/// The id of the user named `name` in the registry text `registry`, empty when none is.
inline std::string user_id_of(const std::string& registry, const std::string& name) {
  const std::size_t at = registry.find("display_name = \"" + name + "\"");
  if (at == std::string::npos) return {};
  const std::size_t id = registry.rfind("user_id = \"", at);
  if (id == std::string::npos) return {};
  const std::size_t from = id + 11;
  return registry.substr(from, registry.find('"', from) - from);
}

/// Creates the user "alice" in the fresh HOME `source`, gives her `left` and `right` as her
/// hand models, and exports her bundle into the folder `out`; `env` is what `ovix` runs with
/// (its HOME is `source`). Returns the bundle's path; a step that fails fails the test, and
/// the path is then empty.
inline std::filesystem::path export_alice_bundle(
    const std::map<std::string, std::optional<std::string>>& env,
    const std::filesystem::path& source, const std::filesystem::path& out, const std::string& left,
    const std::string& right) {
  const auto run = [&](const std::vector<std::string>& args) {
    return run_program(bin_dir() / "ovix", args, {.env = env});
  };
  const RunResult created = run({"user", "create", "alice", "--switch"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  const std::string registry = read_file(source / ".ovix/sdk/users/registry.toml");
  std::smatch id;
  if (!std::regex_search(registry, id, std::regex("user_id = \"(u_[0-9a-f-]+)\""))) {
    ADD_FAILURE() << "alice is not in the registry:\n" << registry;
    return {};
  }
  const std::filesystem::path models = source / ".ovix/sdk/users" / id[1].str() / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "left_hand.urdf", std::ios::binary) << left;
  std::ofstream(models / "right_hand.urdf", std::ios::binary) << right;
  const RunResult exported = run({"--json", "user", "export", out.string()});
  EXPECT_EQ(exported.exit_code, 0) << exported.out << exported.err;
  std::smatch path;
  if (!std::regex_search(exported.out, path, std::regex("\"path\": \"([^\"]+)\""))) {
    ADD_FAILURE() << "the export named no bundle:\n" << exported.out;
    return {};
  }
  return path[1].str();
}

}  // namespace ovix::test
