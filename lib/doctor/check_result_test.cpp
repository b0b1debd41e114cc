#include "doctor/check_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/json/write.hpp"
#include "core/codec/json_value_impl.hpp"  // to_json_value of the test's detail records

namespace ovix::doctor {
namespace {

using S = CheckStatus;

// A detail record of the kind the checks attach: a status of its own (as the EMF finger
// diagnosis carries), a ratio and a list.
struct FingerDetail {
  std::string finger;
  CheckStatus status = CheckStatus::Pass;
  float ratio = 0;
  std::vector<std::uint32_t> rows;
};
OVIX_FIELDS(FingerDetail, finger, status, ratio, rows);

struct OtherDetail {
  std::uint32_t count = 0;
};
OVIX_FIELDS(OtherDetail, count);

std::vector<CheckResult> items_of(const std::vector<S>& statuses) {
  std::vector<CheckResult> items;
  for (S s : statuses) items.push_back(CheckResult::item("i", CheckLayer::Device, s, "x"));
  return items;
}

TEST(CheckResult, GroupTakesTheWorstChildBySeverityNotByValue) {
  // Severity pass < skip < warn < fail differs from the numeric order (skip is 3).
  const struct {
    std::vector<S> children;
    S expected;
  } cases[] = {
      {{}, S::Pass},
      {{S::Pass}, S::Pass},
      {{S::Pass, S::Skip}, S::Skip},
      {{S::Skip, S::Pass}, S::Skip},
      {{S::Skip, S::Warn}, S::Warn},
      {{S::Warn, S::Skip}, S::Warn},
      {{S::Fail, S::Skip}, S::Fail},
      {{S::Skip, S::Warn, S::Fail, S::Pass}, S::Fail},
      {{S::Pass, S::Pass, S::Pass}, S::Pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.children.size()));
    const auto children = items_of(c.children);
    EXPECT_EQ(worst_status(children), c.expected);
    const auto g = CheckResult::group("g", "G", CheckLayer::Env, items_of(c.children));
    EXPECT_EQ(g.status, c.expected);
    EXPECT_EQ(g.children.size(), c.children.size());
    EXPECT_EQ(g.summary, "");
    EXPECT_FALSE(g.fix);
    EXPECT_FALSE(g.detail);
  }
  EXPECT_EQ(worst(S::Skip, S::Warn), S::Warn);
  EXPECT_EQ(worst(S::Fail, S::Skip), S::Fail);
  EXPECT_EQ(worst(S::Pass, S::Skip), S::Skip);
  EXPECT_EQ(worst(S::Warn, S::Pass), S::Warn);
}

TEST(CheckResult, GroupKeepsChildrenInOrderAndNestedItems) {
  auto rx = CheckResult::item("RX", CheckLayer::Device, S::Warn, "row 3 dead");
  auto finger = CheckResult::group("", "Thumb", CheckLayer::Device, {std::move(rx)});
  EXPECT_EQ(finger.status, S::Warn);
  auto check =
      CheckResult::group("emf_disconnect", "EMF", CheckLayer::Device,
                         {CheckResult::passed("Index", CheckLayer::Device), std::move(finger),
                          CheckResult::item("Ring", CheckLayer::Device, S::Skip, "no data")});
  EXPECT_EQ(check.status, S::Warn);
  ASSERT_EQ(check.children.size(), 3u);
  EXPECT_EQ(check.children[0].label, "Index");
  EXPECT_EQ(check.children[1].children.at(0).summary, "row 3 dead");
  EXPECT_EQ(check.children[2].status, S::Skip);
  for (const auto& c : check.children) EXPECT_EQ(c.id, "");
}

TEST(CheckResult, ConstructorsAndBuilders) {
  const auto r = CheckResult::make("device_discovery", "Device discovery", CheckLayer::Access,
                                   S::Warn, "device scan failed: timed out");
  EXPECT_EQ(r.id, "device_discovery");
  EXPECT_EQ(r.label, "Device discovery");
  EXPECT_EQ(r.layer, CheckLayer::Access);
  EXPECT_EQ(r.status, S::Warn);
  EXPECT_EQ(r.summary, "device scan failed: timed out");
  EXPECT_FALSE(r.fix);
  EXPECT_FALSE(r.detail);
  EXPECT_TRUE(r.children.empty());

  const auto p = CheckResult::passed("Host subnet", CheckLayer::Device);
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.status, S::Pass);
  EXPECT_EQ(p.summary, "");

  auto built = CheckResult::group("c", "C", CheckLayer::Device, items_of({S::Fail}))
                   .with_summary("first")
                   .with_fix("plug it in")
                   .with_summary("second")
                   .with_fix("power it on");
  EXPECT_EQ(built.summary, "second");
  EXPECT_EQ(built.fix, "power it on");
  EXPECT_EQ(built.status, S::Fail);  // builders never touch the verdict
}

TEST(CheckResult, DetailIsTheRecordsJsonAndReplacesAnEarlierOne) {
  auto r = CheckResult::make("emf_disconnect", "EMF", CheckLayer::Device, S::Warn, "s")
               .with_fix("f")
               .with_detail(OtherDetail{7});
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(base::json::to_compact(*r.detail), R"({"count":7})");

  r = std::move(r).with_detail(FingerDetail{"thumb", S::Skip, 0.25f, {2, 3}});
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(base::json::to_compact(*r.detail),
            R"({"finger":"thumb","ratio":0.25,"rows":[2,3],"status":"skip"})");
  EXPECT_EQ(r.summary, "s");
  EXPECT_EQ(r.fix, "f");
  EXPECT_EQ(r.status, S::Warn);

  // A ratio that is no number still gives a detail (null there), and every other field stays.
  r = std::move(r).with_detail(
      FingerDetail{"ring", S::Fail, std::numeric_limits<float>::quiet_NaN(), {}});
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(base::json::to_compact(*r.detail),
            R"({"finger":"ring","ratio":null,"rows":[],"status":"fail"})");
  EXPECT_EQ(r.id, "emf_disconnect");
  EXPECT_EQ(r.fix, "f");
}

TEST(CheckResult, StatusAndLayerNames) {
  EXPECT_EQ(to_string(S::Pass), "pass");
  EXPECT_EQ(to_string(S::Warn), "warn");
  EXPECT_EQ(to_string(S::Fail), "fail");
  EXPECT_EQ(to_string(S::Skip), "skip");
  EXPECT_EQ(to_string(CheckLayer::Env), "env");
  EXPECT_EQ(to_string(CheckLayer::Access), "access");
  EXPECT_EQ(to_string(CheckLayer::Device), "device");
  // One-byte wire values, distinct from the severity ranks.
  EXPECT_EQ(sizeof(CheckStatus), 1u);
  EXPECT_EQ(static_cast<int>(S::Skip), 3);
  EXPECT_EQ(severity_rank(S::Skip), 1);
  EXPECT_EQ(severity_rank(S::Fail), 3);
  // A status read back from its JSON name.
  EXPECT_EQ(core::codec::from_json_value<CheckStatus>(base::json::Value("warn")).value(), S::Warn);
  EXPECT_FALSE(core::codec::from_json_value<CheckStatus>(base::json::Value("Warn")));
}

}  // namespace
}  // namespace ovix::doctor
