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
  CheckStatus status = CheckStatus::pass;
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
  for (S s : statuses) items.push_back(CheckResult::item("i", CheckLayer::device, s, "x"));
  return items;
}

TEST(CheckResult, GroupTakesTheWorstChildBySeverityNotByValue) {
  // Severity pass < skip < warn < fail differs from the numeric order (skip is 3).
  const struct {
    std::vector<S> children;
    S expected;
  } cases[] = {
      {{}, S::pass},
      {{S::pass}, S::pass},
      {{S::pass, S::skip}, S::skip},
      {{S::skip, S::pass}, S::skip},
      {{S::skip, S::warn}, S::warn},
      {{S::warn, S::skip}, S::warn},
      {{S::fail, S::skip}, S::fail},
      {{S::skip, S::warn, S::fail, S::pass}, S::fail},
      {{S::pass, S::pass, S::pass}, S::pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.children.size()));
    const auto children = items_of(c.children);
    EXPECT_EQ(worst_status(children), c.expected);
    const auto g = CheckResult::group("g", "G", CheckLayer::env, items_of(c.children));
    EXPECT_EQ(g.status, c.expected);
    EXPECT_EQ(g.children.size(), c.children.size());
    EXPECT_EQ(g.summary, "");
    EXPECT_FALSE(g.fix);
    EXPECT_FALSE(g.detail);
  }
  EXPECT_EQ(worst(S::skip, S::warn), S::warn);
  EXPECT_EQ(worst(S::fail, S::skip), S::fail);
  EXPECT_EQ(worst(S::pass, S::skip), S::skip);
  EXPECT_EQ(worst(S::warn, S::pass), S::warn);
}

TEST(CheckResult, GroupKeepsChildrenInOrderAndNestedItems) {
  auto rx = CheckResult::item("RX", CheckLayer::device, S::warn, "row 3 dead");
  auto finger = CheckResult::group("", "Thumb", CheckLayer::device, {std::move(rx)});
  EXPECT_EQ(finger.status, S::warn);
  auto check =
      CheckResult::group("emf_disconnect", "EMF", CheckLayer::device,
                         {CheckResult::passed("Index", CheckLayer::device), std::move(finger),
                          CheckResult::item("Ring", CheckLayer::device, S::skip, "no data")});
  EXPECT_EQ(check.status, S::warn);
  ASSERT_EQ(check.children.size(), 3u);
  EXPECT_EQ(check.children[0].label, "Index");
  EXPECT_EQ(check.children[1].children.at(0).summary, "row 3 dead");
  EXPECT_EQ(check.children[2].status, S::skip);
  for (const auto& c : check.children) EXPECT_EQ(c.id, "");
}

TEST(CheckResult, ConstructorsAndBuilders) {
  const auto r = CheckResult::make("device_discovery", "Device discovery", CheckLayer::access,
                                   S::warn, "device scan failed: timed out");
  EXPECT_EQ(r.id, "device_discovery");
  EXPECT_EQ(r.label, "Device discovery");
  EXPECT_EQ(r.layer, CheckLayer::access);
  EXPECT_EQ(r.status, S::warn);
  EXPECT_EQ(r.summary, "device scan failed: timed out");
  EXPECT_FALSE(r.fix);
  EXPECT_FALSE(r.detail);
  EXPECT_TRUE(r.children.empty());

  const auto p = CheckResult::passed("Host subnet", CheckLayer::device);
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.status, S::pass);
  EXPECT_EQ(p.summary, "");

  auto built = CheckResult::group("c", "C", CheckLayer::device, items_of({S::fail}))
                   .with_summary("first")
                   .with_fix("plug it in")
                   .with_summary("second")
                   .with_fix("power it on");
  EXPECT_EQ(built.summary, "second");
  EXPECT_EQ(built.fix, "power it on");
  EXPECT_EQ(built.status, S::fail);  // builders never touch the verdict
}

TEST(CheckResult, DetailIsTheRecordsJsonAndReplacesAnEarlierOne) {
  auto r = CheckResult::make("emf_disconnect", "EMF", CheckLayer::device, S::warn, "s")
               .with_fix("f")
               .with_detail(OtherDetail{7});
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(base::json::to_compact(*r.detail), R"({"count":7})");

  r = std::move(r).with_detail(FingerDetail{"thumb", S::skip, 0.25f, {2, 3}});
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(base::json::to_compact(*r.detail),
            R"({"finger":"thumb","ratio":0.25,"rows":[2,3],"status":"skip"})");
  EXPECT_EQ(r.summary, "s");
  EXPECT_EQ(r.fix, "f");
  EXPECT_EQ(r.status, S::warn);

  // A ratio that is no number still gives a detail (null there), and every other field stays.
  r = std::move(r).with_detail(
      FingerDetail{"ring", S::fail, std::numeric_limits<float>::quiet_NaN(), {}});
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(base::json::to_compact(*r.detail),
            R"({"finger":"ring","ratio":null,"rows":[],"status":"fail"})");
  EXPECT_EQ(r.id, "emf_disconnect");
  EXPECT_EQ(r.fix, "f");
}

TEST(CheckResult, StatusAndLayerNames) {
  EXPECT_EQ(to_string(S::pass), "pass");
  EXPECT_EQ(to_string(S::warn), "warn");
  EXPECT_EQ(to_string(S::fail), "fail");
  EXPECT_EQ(to_string(S::skip), "skip");
  EXPECT_EQ(to_string(CheckLayer::env), "env");
  EXPECT_EQ(to_string(CheckLayer::access), "access");
  EXPECT_EQ(to_string(CheckLayer::device), "device");
  // One-byte wire values, distinct from the severity ranks.
  EXPECT_EQ(sizeof(CheckStatus), 1u);
  EXPECT_EQ(static_cast<int>(S::skip), 3);
  EXPECT_EQ(severity_rank(S::skip), 1);
  EXPECT_EQ(severity_rank(S::fail), 3);
  // A status read back from its JSON name.
  EXPECT_EQ(core::codec::from_json_value<CheckStatus>(base::json::Value("warn")).value(), S::warn);
  EXPECT_FALSE(core::codec::from_json_value<CheckStatus>(base::json::Value("Warn")));
}

}  // namespace
}  // namespace ovix::doctor
