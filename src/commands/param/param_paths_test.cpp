/*
 * Checks the path helpers on fixed inputs, without a device. The slash conversion and the internal
 * check walk small tables and print the input of a failing row, so a new case is one more row. The
 * messages are compared as whole strings, so a change of wording has to be made here too.
 */
#include "commands/param/param_paths.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

TEST(ParamPaths, SlashFormAndLeadingSlash) {
  // Pairs of input and expected slash form. "/a" shows that a typed leading slash is dropped like
  // one made from a dot, and "//a" that only one goes.
  const std::vector<std::pair<std::string, std::string>> slash = {
      {"imu_data.palm", "imu_data/palm"},
      {".a.b", "a/b"},
      {"a..b", "a//b"},
      {"/a", "a"},
      {"//a", "/a"},
      {"sensor/gain", "sensor/gain"},
      {"", ""}};
  for (const auto& [in, out] : slash) EXPECT_EQ(to_slash_path(in), out) << in;
  EXPECT_EQ(strip_leading_slash("//x"), "/x");
  EXPECT_EQ(strip_leading_slash("/x"), "x");
  EXPECT_EQ(strip_leading_slash("x"), "x");
  EXPECT_EQ(strip_leading_slash(""), "");
}

TEST(ParamPaths, InternalResourcesAreRefusedUnknownOnesPass) {
  // Neither "kf_imu" path is in `all_names`, so "kf_imu/thumb" shows that `internal_virtual` alone
  // makes a path known. "kf_imu/palm" is also in `offered`, which turns its result to false.
  const PathListing listing{
      /*all_names=*/{"imu_mount.meta", "joint_states", "rs485/diag", "sensor/gain"},
      /*offered=*/{"joint_states", "sensor/gain", "kf_imu/palm"},
      /*internal_virtual=*/{"kf_imu/palm", "kf_imu/thumb"}};
  struct Case {
    std::string path;
    bool internal;
  };
  const std::vector<Case> cases = {
      {"sensor/gain", false},    // offered
      {"rs485/diag", true},      // known, not offered
      {"imu_mount.meta", true},  // known, not offered
      {"kf_imu/thumb", true},    // internal virtual definition
      {"kf_imu/palm", false},    // internal definition, but the device offers it
      {"nothing", false},        // unknown: the device answers for it
      {"Sensor/gain", false},    // exact match only
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_internal(listing, c.path), c.internal) << c.path;
}

TEST(ParamPaths, Messages) {
  EXPECT_EQ(path_not_recognized_message("a.b"),
            "'a.b' is not recognized; use `ovix resources` to list valid paths");
  EXPECT_EQ(not_writable_by_cli_message("x"), "'x' is not recognized by this CLI, cannot write");
  EXPECT_EQ(virtual_not_writable_message("x"),
            "virtual parameter 'x' is not recognized by this CLI, cannot write");
  EXPECT_EQ(virtual_without_value_message("calibration.hand_model_path"),
            "virtual parameter 'calibration.hand_model_path' currently has no value (no default, "
            "and the stateless CLI does not persist set writes)");
  EXPECT_EQ(virtual_not_subscribable_message("example"),
            "virtual resource 'example' is not recognized by this CLI, cannot subscribe");
}

TEST(ParamPaths, NonEmptyTrimmed) {
  EXPECT_EQ(non_empty_trimmed(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string_view(" \t\n")), std::nullopt);
  // Only the ends are trimmed; the space inside "tok en" stays.
  EXPECT_EQ(non_empty_trimmed(std::string_view("  tok en \n")), "tok en");
}

}  // namespace
}  // namespace ovix::cli
