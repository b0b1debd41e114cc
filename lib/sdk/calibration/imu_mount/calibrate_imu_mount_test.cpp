// The spine of the IMU-mount calibration without a glove: the parameters and their failures,
// the hand side and gravity rule, the plan, the step solve dispatch, the stored values, the
// metadata's quality merge and the result document.

#include "sdk/calibration/imu_mount/calibrate_imu_mount.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"

namespace ovix::sdk {
namespace {

namespace json = base::json;
using Kind = glove::ImuMountStep::Kind;

std::string error_text(const SdkError& e) { return e.message(); }

// (Over 100 lines for its table alone: one row per parameter value, read side by side.)
TEST(ImuMountParameters, ReadersDefaultsAndFailures) {
  // A rejected row is compared only on its error text, so its other expected fields are fillers;
  // that is why some of them hold 0 for rho and timeout where an accepted row without those
  // parameters expects 0.4 and 120.
  struct Case {
    const char* name;
    ActionParams params;
    std::vector<std::size_t> fingers;
    bool palm;
    double rho;
    // Empty means no sign was given, which is different from either valid value; the default row
    // expects the parameter to stay unset rather than be filled with +1 or -1.
    std::optional<double> grav;
    double timeout;
    bool pinch;
    std::string error;  // empty: accepted
  };
  using V = ActionParamValue;
  // Finger indices as the reader returns them, thumb 0 to pinky 4. This is the result when fingers
  // is absent; an empty string is not absent and selects no finger.
  const std::vector<std::size_t> all{0, 1, 2, 3, 4};
  // The rows separate a wrong type from a wrong value. A wrong type falls back to the default, so
  // palm given as the integer 0 stays true, while a value out of range is an error. Numeric
  // parameters do accept integers and f32. NaN needs its own row because it compares false with
  // both bounds, so a check for "below 0 or above 1" alone would let it through. For " index,
  // ,middle ,index" the pieces trim to index, blank, middle, index, which leaves {1, 2}.
  const std::vector<Case> cases = {
      {"defaults", {}, all, true, 0.4, {}, 120, false, ""},
      {"fingers trimmed, empty pieces and repeats skipped",
       {{"fingers", V::from_string(" index, ,middle ,index")}},
       {1, 2},
       true,
       0.4,
       {},
       120,
       false,
       ""},
      {"capitalised finger",
       {{"fingers", V::from_string("Index")}},
       {},
       true,
       0.4,
       {},
       120,
       false,
       "Execute error [calibrate_imu_mount] (0x4305): unknown finger 'Index'"},
      {"fingers not a String counts as absent",
       {{"fingers", V::from_u32(3)}},
       all,
       true,
       0.4,
       {},
       120,
       false,
       ""},
      {"palm not a bool counts as absent",
       {{"palm", V::from_u32(0)}},
       all,
       true,
       0.4,
       {},
       120,
       false,
       ""},
      {"rho 1 and f32", {{"rho", V::from_f32(1.0f)}}, all, true, 1.0, {}, 120, false, ""},
      {"rho 0", {{"rho", V::from_f64(0.0)}}, all, true, 0.0, {}, 120, false, ""},
      {"rho NaN",
       {{"rho", V::from_f64(std::nan(""))}},
       {},
       true,
       0,
       {},
       0,
       false,
       "Execute error [calibrate_imu_mount] (0x4305): rho must be in [0, 1]"},
      {"rho as a String counts as absent",
       {{"rho", V::from_string("0.9")}},
       all,
       true,
       0.4,
       {},
       120,
       false,
       ""},
      {"grav_up_sign 1 as an integer",
       {{"grav_up_sign", V::from_u32(1)}},
       all,
       true,
       0.4,
       1.0,
       120,
       false,
       ""},
      {"grav_up_sign -1",
       {{"grav_up_sign", V::from_f64(-1)}},
       all,
       true,
       0.4,
       -1.0,
       120,
       false,
       ""},
      {"grav_up_sign 0.5",
       {{"grav_up_sign", V::from_f64(0.5)}},
       {},
       true,
       0,
       {},
       0,
       false,
       "Execute error [calibrate_imu_mount] (0x4305): grav_up_sign must be +1 or -1"},
      {"step_timeout_s 3600",
       {{"step_timeout_s", V::from_u32(3600)}},
       all,
       true,
       0.4,
       {},
       3600,
       false,
       ""},
      {"step_timeout_s 3600.5",
       {{"step_timeout_s", V::from_f64(3600.5)}},
       {},
       true,
       0,
       {},
       0,
       false,
       "Execute error [calibrate_imu_mount] (0x4305): step_timeout_s must be in (0, 3600]"},
      {"step_timeout_s 0",
       {{"step_timeout_s", V::from_f64(0)}},
       {},
       true,
       0,
       {},
       0,
       false,
       "Execute error [calibrate_imu_mount] (0x4305): step_timeout_s must be in (0, 3600]"},
      {"nothing to calibrate",
       {{"fingers", V::from_string("")},
        {"palm", V::from_bool(false)},
        {"thumb_pinch", V::from_bool(false)}},
       {},
       false,
       0,
       {},
       0,
       false,
       "Execute error [calibrate_imu_mount] (0x4305): nothing to calibrate: fingers empty, "
       "palm=false and "
       "thumb_pinch=false"},
      {"only the thumb pinch",
       {{"fingers", V::from_string("")},
        {"palm", V::from_bool(false)},
        {"thumb_pinch", V::from_bool(true)}},
       {},
       false,
       0.4,
       {},
       120,
       true,
       ""},
      {"the first failure wins: fingers before rho",
       {{"fingers", V::from_string("wrist")}, {"rho", V::from_f64(2)}},
       {},
       true,
       0,
       {},
       0,
       false,
       "Execute error [calibrate_imu_mount] (0x4305): unknown finger 'wrist'"},
  };
  for (const Case& c : cases) {
    auto p = read_imu_mount_selection(c.params);
    // The timing reader takes the parameters the selection reader produced, so it can run only
    // after that succeeded. When the selection fails, this result keeps its initial state and is
    // not consulted below.
    Result<void, SdkError> timing;
    if (p) timing = read_imu_mount_timing(c.params, *p);
    if (!c.error.empty()) {
      // Takes the first failure in reading order. The word "accepted" stands in when neither
      // reader failed, so a row that should have been rejected fails with a readable message
      // instead of reading an error that does not exist.
      const std::string got = !p        ? error_text(p.error())
                              : !timing ? error_text(timing.error())
                                        : "accepted";
      // Only the start is compared, so a message may go on after the expected text without
      // breaking the row.
      EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference p. It ends the whole test, so
    // later rows do not run after such a failure.
    ASSERT_TRUE(p) << c.name << ": " << error_text(p.error());
    ASSERT_TRUE(timing) << c.name << ": " << error_text(timing.error());
    EXPECT_EQ(p->fingers, c.fingers) << c.name;
    EXPECT_EQ(p->palm, c.palm) << c.name;
    // Exact comparison of doubles is intended: defaults must be the same literal, and the f32 row
    // uses 1.0 because that converts without rounding, which 0.4f would not.
    EXPECT_EQ(p->rho, c.rho) << c.name;
    EXPECT_EQ(p->grav_up_sign, c.grav) << c.name;
    EXPECT_EQ(p->step_timeout_s, c.timeout) << c.name;
    EXPECT_EQ(p->thumb_pinch, c.pinch) << c.name;
  }
}

TEST(ImuMountParameters, HandSideGravityAndPlan) {
  EXPECT_EQ(*imu_mount_hand_side(std::string("right")), HandSide::Right);
  EXPECT_EQ(*imu_mount_hand_side(std::string("left")), HandSide::Left);
  // Matching is case-sensitive, and the rejected value is quoted back in the message. The code
  // here is 0x4309, not the 0x4305 of bad parameters.
  EXPECT_EQ(error_text(imu_mount_hand_side(std::string("Right")).error()),
            "Execute error [calibrate_imu_mount] (0x4309): unexpected hand_side value \"Right\" "
            "(expected \"left\" "
            "or \"right\")");
  // A failed read of the hand side arrives as an error inside the argument. It must come out under
  // the hand-side code, with a prefix saying which read failed.
  const Result<std::string, SdkError> failed = fail(SdkError::internal("no answer"));
  EXPECT_EQ(imu_mount_hand_side(failed).error().code(), kImuMountHandSide);
  EXPECT_TRUE(imu_mount_hand_side(failed).error().message().find(
                  "failed to GET hand_side from the glove: ") != std::string::npos);

  struct Case {
    HandSide side;
    std::optional<double> given;
    double sign;
    const char* rule;
  };
  // Without a given sign the side decides: right -1, left +1. The third row gives -1 for a left
  // hand, the opposite of its default, so it shows that the given value wins and that the rule
  // text changes to "override".
  for (const Case& c :
       {Case{HandSide::Right, {}, -1, "right: -1"}, Case{HandSide::Left, {}, 1, "left: +1"},
        Case{HandSide::Left, -1.0, -1, "override"}}) {
    const GravityRule g = imu_mount_gravity(c.side, c.given);
    EXPECT_EQ(g.sign, c.sign);
    EXPECT_EQ(g.rule, c.rule);
  }

  // Reduces a plan to its step names in order, so that the checks below cover both the choice of
  // steps and their sequence.
  const auto names = [](const ImuMountParams& p) {
    std::vector<std::string> out;
    for (const auto& s : imu_mount_plan(p)) out.emplace_back(glove::step_name(s));
    return out;
  };
  // Default parameters plan all five fingers and then the palm; the thumb pinch has to be asked
  // for.
  ImuMountParams p;
  EXPECT_EQ(names(p),
            (std::vector<std::string>{"thumb", "index", "middle", "ring", "pinky", "palm"}));
  // Fingers keep the order they were given in and are not sorted: {2, 0} plans middle before
  // thumb. The palm follows the fingers and the pinch comes last.
  p.fingers = {2, 0};
  p.thumb_pinch = true;
  EXPECT_EQ(names(p), (std::vector<std::string>{"middle", "thumb", "palm", "thumb_pinch"}));
}

TEST(ImuMountParameters, TheThumbPinchWaitsAtLeast45Seconds) {
  using Kind = glove::ImuMountStep::Kind;
  struct Row {
    glove::ImuMountStep step;
    double given;
    double expected;
  };
  // The 45 second floor applies to the pinch alone: 20 is raised to 45, while 60 and 3600 pass
  // unchanged. A finger keeps its 20 and the palm even 2.5, so the floor must not spread to the
  // other kinds.
  const Row rows[] = {
      {{Kind::ThumbPinch, 0}, 20, 45}, {{Kind::ThumbPinch, 0}, 45, 45},
      {{Kind::ThumbPinch, 0}, 60, 60}, {{Kind::ThumbPinch, 0}, 3600, 3600},
      {{Kind::Finger, 0}, 20, 20},     {{Kind::Finger, 4}, 60, 60},
      {{Kind::Palm, 0}, 2.5, 2.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(glove::step_name(row.step)) + " " + std::to_string(row.given));
    EXPECT_EQ(imu_mount_step_timeout_s(row.step, row.given), row.expected);
  }
}

TEST(ImuMountSolve, TheDispatcherAndItsFailures) {
  // With nothing collected every solve has to fail. The finger and palm solvers must report that
  // as a non-empty error text, whose wording is left open.
  ImuMountCollection none;
  // The pinch is refused because of its kind, not for lack of data, so its message is checked
  // exactly: a caller has to send this step to solve_thumb_pinch instead.
  auto pinch = solve_imu_mount_step({Kind::ThumbPinch, 0}, none, -1, 0.4);
  ASSERT_FALSE(pinch);
  EXPECT_EQ(pinch.error(), "internal: thumb_pinch is solved by solve_thumb_pinch");
  auto finger = solve_imu_mount_step({Kind::Finger, 1}, none, -1, 0.4);
  ASSERT_FALSE(finger);
  EXPECT_FALSE(finger.error().empty());
  auto palm = solve_imu_mount_step({Kind::Palm, 0}, none, 1, 0.4);
  ASSERT_FALSE(palm);
  EXPECT_FALSE(palm.error().empty());
}

// Two results that both supply a thumb r_dh_imu, with different matrices so that the tests can
// tell whose value ends up stored.
ImuMountResults thumb_and_pinch() {
  FingerStepResult thumb;
  thumb.mount.r_dh_imu = Eigen::Matrix3d::Identity() * 1.0;
  thumb.rx.r_rx_imu = Eigen::Matrix3d::Identity();
  thumb.mount.grav_y = 0.9;
  thumb.rx.n = 400;
  PinchStepResult pinch;
  // A quarter turn about z. The comma initializer fills row by row, so the second element is -1 in
  // row-major order but +1 in column-major order, and 0 in the identity used for the thumb. One
  // element therefore identifies both the source and the layout.
  pinch.solved.r_dh_imu << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  pinch.solved.windows = {{1.5, 30, 12.0, 3.0}};
  pinch.solved.iterations = 7;
  ImuMountResults results;
  // The pinch is inserted before the thumb on purpose for the order checks: the results must still
  // come out as thumb, then thumb_pinch, regardless of insertion order.
  results.insert_or_assign("thumb_pinch", ImuMountStepResult(pinch));
  results.insert_or_assign("thumb", ImuMountStepResult(thumb));
  return results;
}

TEST(ImuMountResultsTest, StoreValuesInKeyOrderWithThePinchLast) {
  const ImuMountResults results = thumb_and_pinch();
  std::vector<std::string> keys;
  std::optional<toml::array> last_thumb_dh;
  for (const auto& [name, result] : results) {
    for (auto& [key, value] : step_store_values(name, result)) {
      keys.push_back(key);
      // Overwritten at each match, so after the loop it holds what a store written in this order
      // would keep for the key.
      if (key == "imu_mount.thumb.r_dh_imu") last_thumb_dh = value;
    }
  }
  // The thumb step yields two keys and the pinch only r_dh_imu again. The repeat must come last:
  // if the order were reversed, the plain thumb result would replace the refined one.
  EXPECT_EQ(keys, (std::vector<std::string>{"imu_mount.thumb.r_dh_imu", "imu_mount.thumb.r_rx_imu",
                                            "imu_mount.thumb.r_dh_imu"}));
  ASSERT_TRUE(last_thumb_dh);
  ASSERT_EQ(last_thumb_dh->size(), 9u);
  EXPECT_EQ(last_thumb_dh->at(1).value<double>(), -1.0) << "the pinch result, row-major, wins";

  ImuMountRunFacts facts;
  facts.created = "2026-12-28T16:00:00Z";
  facts.sn = "ZG1";
  // The same quality object goes into the result document and is also inspected directly further
  // down.
  const json::Object quality = imu_mount_quality(results);
  const json::Value doc = imu_mount_result_document(facts, "u_1", results, quality);
  // A missing key becomes a null value here, so the comparison fails cleanly instead of
  // dereferencing a null pointer.
  EXPECT_EQ(
      json::to_compact(doc.as_object().find("store_keys") ? *doc.as_object().find("store_keys")
                                                          : json::Value()),
      R"x(["imu_mount.thumb.{r_dh_imu,r_rx_imu}","imu_mount.thumb.r_dh_imu (pinch)"])x");
  EXPECT_EQ(json::to_compact(*doc.as_object().find("steps_done")), R"(["thumb","thumb_pinch"])");
  const std::string text = json::to_compact(doc);
  EXPECT_TRUE(text.starts_with(
      R"({"created":"2026-12-28T16:00:00Z","quality":{"thumb":{"cone_abd_p90_deg":)"))
      << text;
  EXPECT_NE(text.find(R"("sdk_user":"u_1","sn":"ZG1","steps_done")"), std::string::npos) << text;
  const json::Value& pinch_quality = *quality.find("thumb_pinch");
  // Keys are written in alphabetical order, not in the order of the window's fields. Doubles keep
  // their decimal part, as in 3.0, while the count 30 stays an integer.
  EXPECT_EQ(json::to_compact(*pinch_quality.as_object().find("windows")),
            R"([{"best_mm":3.0,"init_mm":12.0,"n":30,"start_s":1.5}])");
  EXPECT_EQ(json::to_compact(*pinch_quality.as_object().find("iters")), "7");
  EXPECT_EQ(json::to_compact(*quality.find("thumb")->as_object().find("rx_n")), "400");
}

TEST(ImuMountResultsTest, MetadataMergesTheOldQualityOfStepsNotRunAgain) {
  ImuMountRunFacts facts;
  facts.created = "2026-12-28T16:00:00Z";
  facts.sn = "ZG1";
  // These facts describe the current run only. The merged quality may still list steps from
  // earlier runs, such as index and palm, although this run did only the middle finger.
  facts.fingers = {"middle"};
  facts.palm = false;
  facts.gravity = {-1, "right: -1"};
  // The old numbers are integers, so an entry carried over shows as 80 and a new one as 85.0,
  // which makes the origin of each visible in the merged text.
  const std::string old =
      R"({"quality":{"index":{"sep_deg":80},"palm":{"sig21":2}},"source":"calibrate_imu_mount","sn":"ZG1"})";
  json::Object middle;
  middle.insert("middle", json::Object{{"sep_deg", 85.0}});
  struct Case {
    const char* name;
    json::Object quality;
    std::optional<std::string> old;
    std::string expected_quality;
  };
  json::Object palm;
  // Same step name as in the old metadata with a different value: 9.0 must replace 2, while index
  // is kept.
  palm.insert("palm", json::Object{{"sig21", 9.0}});
  // Merging goes step by step, with the new entry winning. Old metadata that is absent, unparsable
  // or has a quality of the wrong shape counts as having no old steps, so it must not make the
  // run's own quality fail to be written.
  const std::vector<Case> cases = {
      {"old steps kept beside the new one", middle, old,
       R"({"index":{"sep_deg":80},"middle":{"sep_deg":85.0},"palm":{"sig21":2}})"},
      {"a step run again replaces its old entry", palm, old,
       R"({"index":{"sep_deg":80},"palm":{"sig21":9.0}})"},
      {"no old metadata", middle, std::nullopt, R"({"middle":{"sep_deg":85.0}})"},
      {"old metadata that is no JSON", middle, std::string("not json"),
       R"({"middle":{"sep_deg":85.0}})"},
      {"old quality that is no object", middle, std::string(R"({"quality":[1]})"),
       R"({"middle":{"sep_deg":85.0}})"},
  };
  for (const Case& c : cases) {
    const json::Value meta = imu_mount_meta(facts, c.quality, c.old);
    EXPECT_EQ(json::to_compact(*meta.as_object().find("quality")), c.expected_quality) << c.name;
  }
  const std::string text = json::to_compact(imu_mount_meta(facts, middle, std::nullopt));
  EXPECT_TRUE(text.starts_with(
      R"({"created":"2026-12-28T16:00:00Z","fingers":["middle"],"grav_rule":"right: -1",)"
      R"("grav_up_sign":-1.0,"palm":false,"quality":)"))
      << text;
  // The match stops right after the opening quote of sdk_version, so the test does not depend on
  // the version's value. The rho of 0.4 is the default of the facts, which this test does not set.
  EXPECT_NE(text.find(R"("rho":0.4,"sdk_version":")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("sn":"ZG1","source":"calibrate_imu_mount","thumb_pinch":false})"))
      << text;
}

}  // namespace
}  // namespace ovix::sdk
