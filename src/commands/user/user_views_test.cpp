/*
 * Pins the exact human texts and JSON documents of the views, so a changed blank, key order or
 * word fails here. The views are built partly by the real builders from handmade users, statuses
 * and reports, and partly field by field for states that are easier to write down directly.
 * Calibration status comes from a fixed function or a literal, so no test depends on a user's
 * stored files. The component tests go from mapping a report through reconciling it with the
 * bundle's files to the rendered list.
 */
#include "commands/user/user_views.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include "output/report.hpp"
#include "output/stream.hpp"
#include "support/env.hpp"

namespace ovix::cli::user {
namespace {

using namespace std::chrono;

// Styles follow standard output, which is no terminal in a test: texts come out plain.
template <class V>
std::string compact(const V& view) {
  // Goes through report_text, so a test covers write_json by way of the same kind of call for each
  // view type.
  return *report_text(OutputMode::Jsonl, view);
}

sdk::UserInfo view_user(std::string name, std::string id, bool is_default = false,
                        std::string created = {}) {
  sdk::UserInfo u;
  u.user_id = std::move(id);
  u.display_name = std::move(name);
  u.is_default = is_default;
  u.created_at = std::move(created);
  return u;
}

// Passed to user_list_rows in place of its default status reader. It gives the same answer for
// each user, so differences between rows come from the users alone.
CalibrationStatus left_only(const sdk::UserInfo&) {
  CalibrationStatus s;
  s.left_hand = ModelFileEntry{"left_hand.urdf", 10, std::nullopt};
  return s;
}

TEST(UserViews, ListRowsAndText) {
  // The four users cover the default user, a current user with a full timestamp, a bare date and
  // an empty creation time.
  const std::vector<sdk::UserInfo> users = {
      view_user("Default", "", true), view_user("ann", "u_a", false, "2026-11-23T08:00:00+09:00"),
      view_user("bob", "u_b", false, "2026-11-23"), view_user("cy", "u_c", false, "")};
  const ListView view{user_list_rows(users, "u_a", left_only)};
  EXPECT_EQ(
      compact(view),
      R"({"users":[{"name":"Default","is_current":false,"is_default":true,"calibratable":false},)"
      R"({"name":"ann","is_current":true,"calibrated":{"left":true,"right":false},"created_at":"2026-11-23T08:00:00+09:00"},)"
      R"({"name":"bob","is_current":false,"calibrated":{"left":true,"right":false},"created_at":"2026-11-23"},)"
      R"({"name":"cy","is_current":false,"calibrated":{"left":true,"right":false}}]})");
  // The row of "cy" comes last and loses its padding to the final trim. The name column shows 16
  // characters wide, with the star taking the place of one blank.
  EXPECT_EQ(human_text(view),
            "Local users (4):\n"
            "    Default          (hand model not calibratable)\n"
            "  * ann              calibrated: left          created 2026-11-23\n"
            "    bob              calibrated: left          created 2026-11-23\n"
            "    cy               calibrated: left");
  // With no rows only the heading is left, and its line break is trimmed.
  EXPECT_EQ(human_text(ListView{}), "Local users (0):");

  ListView states;
  // Runs through the outcomes that left_only cannot give: status unknown, both hands, right only
  // and neither.
  for (auto c : {std::optional<Calibrated>{}, std::optional<Calibrated>{Calibrated{true, true}},
                 std::optional<Calibrated>{Calibrated{false, true}},
                 std::optional<Calibrated>{Calibrated{false, false}}}) {
    // The name has 21 characters, over the column's 16, so it must come out whole with the status
    // moved right.
    states.users.push_back(ListRow{"averyveryverylongname", false, {}, {}, c, {}});
  }
  // "calibrated: left, right" has 23 characters and keeps one blank of padding, "calibrated:
  // right" has 17 and keeps seven. Only the last row is trimmed.
  EXPECT_EQ(human_text(states),
            "Local users (4):\n"
            "    averyveryverylongname calibration status unavailable\n"
            "    averyveryverylongname calibrated: left, right \n"
            "    averyveryverylongname calibrated: right       \n"
            "    averyveryverylongname not calibrated");
}

TEST(UserViews, CalibratedAtIsUtcWithTheShortestFraction) {
  const sys_seconds base = sys_days{year{2026} / 12 / 1} + hours{8} + minutes{5} + seconds{9};
  EXPECT_EQ(serialize_calibrated_at(base), "2026-12-01T08:05:09+00:00");
  EXPECT_EQ(serialize_calibrated_at(base + milliseconds{500}), "2026-12-01T08:05:09.500+00:00");
  // 1500 microseconds are 1,500,000 ns: not a whole number of milliseconds, so six digits are
  // expected.
  EXPECT_EQ(serialize_calibrated_at(base + microseconds{1500}), "2026-12-01T08:05:09.001500+00:00");
  // Compiles only where the system clock ticks in nanoseconds, since a time point does not convert
  // implicitly to a coarser one.
  EXPECT_EQ(serialize_calibrated_at(base + nanoseconds{7}), "2026-12-01T08:05:09.000000007+00:00");
}

TEST(UserViews, ShowViewOfHandsAndTactileEntries) {
  CalibrationStatus status;
  // The entry has no modification time, so the JSON has no `calibrated_at` and the text line for
  // the right hand ends in two blanks after "2.0 KB".
  status.right_hand = ModelFileEntry{"right_hand.urdf", 2048, std::nullopt};
  const sys_seconds t = sys_days{year{2026} / 12 / 1};
  // The third value is the list of missing files and the fourth the model time. A1 lacks nothing
  // and is complete, B2 lacks one file and is partial, and C3 lacks all three, so it counts as not
  // present and reports no missing files.
  status.tactile.push_back(TactileModelEntry{"A1", {}, {}, t});
  status.tactile.push_back(TactileModelEntry{"B2", {}, {"contact.npz"}, std::nullopt});
  status.tactile.push_back(TactileModelEntry{
      "C3", {}, {"contact.safetensors", "contact.npz", "contact.json"}, std::nullopt});
  // The human text prints times in the local zone, so the zone is fixed here and tzset makes the C
  // library take it up. The object has to stay alive until human_text has run; the JSON times are
  // in UTC either way.
  const test::ScopedEnv utc(std::vector<test::ScopedEnv::Change>{{"TZ", "UTC"}});
  ::tzset();
  sdk::UserInfo u = view_user("ann", "u_a");
  const ShowView view = build_show_view(u, true, status);
  EXPECT_EQ(
      compact(view),
      R"({"name":"ann","is_current":true,"left_hand":{"calibrated":false},)"
      R"("right_hand":{"calibrated":true,"file_name":"right_hand.urdf","size_bytes":2048},)"
      R"("tactile":[{"sn":"A1","calibrated":true,"calibrated_at":"2026-12-01T00:00:00+00:00"},)"
      R"({"sn":"B2","calibrated":false,"missing_model_files":["contact.npz"]},)"
      R"({"sn":"C3","calibrated":false}]})");
  const std::string text = human_text(view);
  EXPECT_EQ(text,
            "User: ann (current)\n"
            "Hand model calibration (per user + hand side):\n"
            "  Left : not calibrated  \u2013\n"
            "  Right: calibrated  right_hand.urdf  2.0 KB  \n"
            "Tactile calibration (per device SN):\n"
            "  SN A1: calibrated  2026-12-01 00:00 UTC\n"
            "  SN B2: incomplete model  (missing contact.npz)\n"
            "  SN C3: not calibrated");

  u.description = "left-handed";
  // A default status has no hands and no tactile entries, which gives the "none" line. The same
  // user now has a description and is not current, so both optional parts of the heading switch
  // over.
  const ShowView empty = build_show_view(u, false, CalibrationStatus{});
  EXPECT_EQ(human_text(empty),
            "User: ann\nDescription: left-handed\nHand model calibration (per user + hand side):\n"
            "  Left : not calibrated  \u2013\n  Right: not calibrated  \u2013\n"
            "Tactile calibration (per device SN):\n  none");
}

TEST(UserViews, ActionViewsCarryThePreviousNameOfARenameOnly) {
  // The message "m" must not show up in the JSON, and the unset previous name must leave no key,
  // not a null.
  EXPECT_EQ(compact(ActionView{"switched", "ann", {}, "ann", "m"}),
            R"({"action":"switched","name":"ann","current_user":"ann"})");
  EXPECT_EQ(compact(ActionView{"renamed", "Ann", "ann", "Default", "m"}),
            R"({"action":"renamed","name":"Ann","previous_name":"ann","current_user":"Default"})");
  // The check mark is put in front by the text function; the message does not contain it.
  EXPECT_EQ(human_text(ActionView{"deleted", "a", {}, "b", "Deleted user 'a'."}),
            "\u2714 Deleted user 'a'.");
}

TEST(UserViews, BundleComponentsFromTheReport) {
  std::vector<sdk::BundleArtifact> report;
  // The skipped component stands first in the report on purpose, so the text below can show that
  // present ones are moved ahead of it.
  report.push_back(sdk::BundleArtifact::make(std::nullopt, "hand_model.left",
                                             sdk::ArtifactState::Skipped,
                                             sdk::ArtifactReason::LegacyIkIgnored, std::nullopt));
  report.push_back(sdk::BundleArtifact::make("A1", "tactile.params", sdk::ArtifactState::Missing,
                                             sdk::ArtifactReason::ParamMissing, std::nullopt));
  report.push_back(sdk::BundleArtifact::make("A1", "tactile.run", sdk::ArtifactState::Present,
                                             std::nullopt, std::nullopt));
  const auto components = map_bundle_components(report);
  EXPECT_EQ(
      compact(ImportView{"ann", "Default", components}),
      R"({"name":"ann","current_user":"Default","components":[)"
      R"({"name":"hand_model.left","state":"skipped","reason":"legacy_hand_model_ignored"},)"
      R"({"name":"tactile.params","device_sn":"A1","state":"missing","reason":"param_missing"},)"
      R"({"name":"tactile.run","device_sn":"A1","state":"present"}]})");
  // "tactile.params" is missing: it is in the JSON above but has no line here.
  EXPECT_EQ(render_artifact_list(components),
            "  - tactile.run [A1]\n  \u26a0 hand_model.left (skipped: legacy_hand_model_ignored)");
}

TEST(UserViews, ModelComponentsAreReconciledWithTheBundlesFiles) {
  // One device for each path: A1 is already present and stays so although its file set is
  // incomplete, B2 has two of three files, C3 is known only from its run, and D4 only from the
  // file map.
  std::vector<ComponentView> list = {
      {"tactile.model", "A1", "present", {}, {}},
      {"tactile.model", "B2", "missing", "file_missing", {}},
      {"tactile.run", "C3", "present", {}, {}},
  };
  const std::map<std::string, std::set<std::string>> files = {
      {"A1", {"contact.json"}},
      {"B2", {"contact.json", "contact.npz"}},
      {"D4", {"contact.json", "contact.npz", "contact.safetensors"}},
  };
  reconcile_model_components(list, files);
  // B2 is replaced where it stood, while C3 and D4 are appended at the end in serial order.
  const std::vector<ComponentView> expected = {
      {"tactile.model", "A1", "present", {}, {}},
      {"tactile.model", "B2", "skipped", "incomplete_model", "missing contact.safetensors"},
      {"tactile.run", "C3", "present", {}, {}},
      {"tactile.model", "C3", "skipped", "not_in_bundle", {}},
      {"tactile.model", "D4", "skipped", "not_declared_in_manifest",
       "bundle carries the model files but does not declare them"},
  };
  EXPECT_EQ(list, expected);

  std::vector<ComponentView> keep = {{"tactile.model", "A1", "present", {}, {}}};
  // The same component is offered twice: with `keep_present` the present entry wins, without it
  // the entry is replaced.
  upsert_component(keep, incomplete_model_component("A1", {"contact.npz"}), true);
  EXPECT_EQ(keep[0].state, "present");
  upsert_component(keep, incomplete_model_component("A1", {"contact.npz"}), false);
  EXPECT_EQ(keep[0].reason, "incomplete_model");
}

TEST(UserViews, ArtifactListLines) {
  // The states "Present" and "skipped " (with a trailing blank) match nothing, which shows that
  // the comparison is exact. The last case lists the skipped component first and still expects it
  // after the present one.
  const struct {
    std::vector<ComponentView> components;
    std::string text;
  } cases[] = {
      {{}, "  (no artifacts)"},
      {{{"x", {}, "missing", {}, {}}}, "  (no artifacts)"},
      {{{"tactile.model", "A1", "skipped", {}, "why"}},
       "  (none installed)\n  \u26a0 tactile.model [A1] (skipped: skipped \u2014 why)"},
      {{{"hand_model.left", {}, "Present", {}, {}}, {"n", {}, "skipped ", {}, {}}},
       "  (no artifacts)"},
      {{{"b", {}, "skipped", "r", {}}, {"a", {}, "present", {}, {}}},
       "  - a\n  \u26a0 b (skipped: r)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_artifact_list(c.components), c.text);

  std::vector<TactileModelEntry> entries = {
      {"A1", {}, {}, std::nullopt},
      {"B2", {}, {"contact.npz"}, std::nullopt},
      {"C3", {}, {"contact.safetensors", "contact.npz", "contact.json"}, std::nullopt},
      {"D4", {}, {"contact.safetensors", "contact.json"}, std::nullopt},
  };
  // A1 lacks nothing and C3 lacks everything, so neither has a line. The names of D4 keep the
  // order of its list and are not sorted.
  EXPECT_EQ(incomplete_tactile_lines(entries),
            (std::vector<std::string>{"  - SN B2 (missing contact.npz)",
                                      "  - SN D4 (missing contact.safetensors, contact.json)"}));
}

}  // namespace
}  // namespace ovix::cli::user
