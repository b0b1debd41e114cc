/*
 * Feeds hand-built check nodes to the doctor's report and compares what comes out with literal
 * expectations. Two small builders make the leaves and groups; a `Checkup` of them goes through
 * `render_doctor_report`, and the resulting `ItemReport` is then read as fields, as a JSON line
 * and as the human tree. The result card is tested apart from that path, from a `CheckCard` filled
 * in directly. No device or network takes part, so a failure here points at the folding or the
 * rendering.
 */
#include "commands/doctor/report.hpp"

#include <gtest/gtest.h>

#include "output/report.hpp"

namespace ovix::cli::doctor {
namespace {

using ovix::doctor::CheckLayer;
using S = ovix::doctor::CheckStatus;

// The layer is fixed to Env, as no expectation below looks at a layer. A leaf is given no id,
// which is why its JSON node starts with "label".
CheckResult leaf(std::string label, S s, std::string summary = {}) {
  return CheckResult::item(std::move(label), CheckLayer::Env, s, std::move(summary));
}
// No status is passed in: the group's comes from its children. In the tree test a group of one
// passing and one failing leaf is drawn with the failing mark.
CheckResult group(std::string id, std::string label, std::vector<CheckResult> children) {
  return CheckResult::group(std::move(id), std::move(label), CheckLayer::Env, std::move(children));
}

// The verdict is the worst rank among the nodes. A skipped and a passed leaf give max(1, 0) = 1,
// so Skip; a warning beside a nested failure gives max(2, 5) = 5, so Fail. The label also depends
// on whether a leaf ran: with a Skip verdict it is "Skipped" if none did and "Partly skipped"
// otherwise.
TEST(DoctorReport, VerdictsAndSummaries) {
  const struct {
    const char* name;
    Checkup checkup;
    ItemVerdict verdict;
    std::string label;
  } cases[] = {
      {"no nodes", {}, ItemVerdict::Pass, "Passed"},
      {"only skipped leaves",
       {{group("a", "A", {leaf("x", S::Skip)})}, {}},
       ItemVerdict::Skip,
       "Skipped"},
      {"one skipped, one passed",
       {{leaf("x", S::Skip), leaf("y", S::Pass)}, {}},
       ItemVerdict::Skip,
       "Partly skipped"},
      {"warn below fail",
       {{group("a", "A", {leaf("w", S::Warn), group("b", "B", {leaf("f", S::Fail)})})}, {}},
       ItemVerdict::Fail,
       "Failed"},
      {"a device without checks is a skipped group",
       {{leaf("e", S::Pass)}, {{"glove", std::nullopt, {}}}},
       ItemVerdict::Skip,
       "Partly skipped"},
      {"warnings", {{leaf("e", S::Warn)}, {}}, ItemVerdict::Warn, "Needs attention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = render_doctor_report(c.checkup);
    EXPECT_EQ(r.item, "default");
    EXPECT_EQ(r.device, "all");
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.summary.label, c.label);
  }
  // These two texts are asked for directly, because no case in the table leads to Unsupported or
  // looks at the message.
  EXPECT_EQ(summary_for(ItemVerdict::Unsupported, true).label, "Not completed");
  EXPECT_EQ(summary_for(ItemVerdict::Skip, false).message, "No check could be run.");
}

TEST(DoctorReport, DeviceGroupsAndDocument) {
  Checkup c;
  c.environment = {leaf("System", S::Pass, "supported")};
  c.devices = {{"glove", "SN-AB12", {leaf("EMF", S::Warn, "1 finger(s) abnormal")}},
               {std::nullopt, "ZH2K1", {}},
               {"hand", std::nullopt, {leaf("x", S::Pass)}},
               {std::nullopt, std::nullopt, {leaf("x", S::Pass)}}};
  // Set on the leaf before rendering, so that the document below can show "fix" carried into the
  // device's group.
  c.devices[0].checks[0].fix = "contact support";
  const auto r = render_doctor_report(c);
  // One environment node followed by one group for each of the four devices. The index checks
  // below rely on that order.
  ASSERT_EQ(r.checks.size(), 5u);
  // The id takes the serial number in lower case, while the label keeps its spelling. Without a
  // serial number the name is used, and with neither the id is plain "device".
  EXPECT_EQ(r.checks[1].id, "device_sn-ab12");
  EXPECT_EQ(r.checks[1].label, "glove: SN-AB12");
  EXPECT_EQ(r.checks[1].status, S::Warn);
  EXPECT_EQ(r.checks[2].label, "Device: ZH2K1");
  // A device without checks still gets its group, as skipped, so it doesn't vanish from the
  // report.
  EXPECT_EQ(r.checks[2].status, S::Skip);
  EXPECT_EQ(r.checks[3].id, "device_hand");
  EXPECT_EQ(r.checks[4].id, "device");
  EXPECT_EQ(r.checks[4].label, "Device");
  const auto json = report_text(OutputMode::Jsonl, r);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with(
      R"({"item":"default","device":"all","verdict":"warn","summary":{"label":"Needs attention",)"
      R"("message":"The checkup completed with warnings.","next_action":"Review the warnings above )"
      R"(for details."},"checks":[{"label")"))
      << *json;
  EXPECT_NE(
      json->find(
          R"({"id":"device_sn-ab12","label":"glove: SN-AB12","status":"warn","children":[{"label":"EMF","status":"warn","summary":"1 finger(s) abnormal","fix":"contact support"}]})"),
      std::string::npos)
      << *json;
  // The report covers device "all", so it has no serial number of its own, even though the labels
  // carry some.
  EXPECT_EQ(json->find("\"sn\""), std::string::npos);
}

TEST(DoctorReport, CheckupTree) {
  Checkup c;
  c.environment = {
      group("env_system", "System", {leaf("OS", S::Pass, "no minimum version check")}),
      group("env_network", "Network", {leaf("eth0", S::Pass), leaf("count", S::Warn, "2")})};
  auto nested =
      group("emf", "EMF", {leaf("Thumb", S::Pass, "normal"), leaf("Index", S::Fail, "RX")});
  // The fix sits on the group, so its tip is expected after the group's children, behind the
  // group's own continuation bar.
  nested.fix = "call";
  c.devices = {{"glove", "ZG1J1", {nested, group("tac", "Tactile", {leaf("Palm", S::Pass)})}}};
  const auto r = render_doctor_report(c);
  // The text starts with the one blank its buffer starts with.
  EXPECT_EQ(render_checkup_text(r, false, false),
            " ══════ Environment ══════\n"
            "✔ System\n"
            "└─ ✔ OS: no minimum version check\n"
            "\n"
            "! Network\n"
            "├─ ✔ eth0\n"
            "└─ ! count: 2\n"
            "\n"
            "══════ glove: ZG1J1 ══════\n"
            "├─ ✘ EMF\n"
            "│  └─ ✘ Index: RX\n"
            "│  Tip: call\n"
            "└─ ✔ Tactile\n");
  // The short tree left out the passing Thumb and Palm leaves of the device; the verbose one lists
  // them. Thumb then takes the branching connector, and Index stays the last child.
  const std::string verbose = render_checkup_text(r, true, false);
  EXPECT_NE(verbose.find("│  ├─ ✔ Thumb: normal\n│  └─ ✘ Index: RX\n"), std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("└─ ✔ Tactile\n   └─ ✔ Palm\n"), std::string::npos) << verbose;
}

TEST(DoctorReport, CheckCard) {
  const CheckCard card{"3 of 4 fingers reached",
                       "The thumb misses the pinky.",
                       "Re-run.",
                       std::nullopt,
                       "thumb_opposition",
                       "ovix_hand_2",
                       ItemVerdict::Indeterminate};
  EXPECT_EQ(render_check_card(card, false),
            "Thumb Opposition Quality Check\n"
            "Device: ovix_hand_2\n"
            "Serial Number: -\n"
            "\n"
            "Result: ! INDETERMINATE\n"
            "Status: 3 of 4 fingers reached\n"
            "What this means: The thumb misses the pinky.\n"
            "Next step: Re-run.");
  // An id without a title of its own falls back to "Diagnostic Check". With colour on, the escape
  // codes enclose the title and the verdict word but not the mark before it.
  CheckCard other = card;
  other.check_id = "x";
  other.status = ItemVerdict::Pass;
  other.serial = "ZH2K1";
  const auto text = render_check_card(other, true);
  EXPECT_TRUE(text.starts_with("\x1b[1mDiagnostic Check\x1b[0m\n")) << text;
  EXPECT_NE(text.find("Result: ✓ \x1b[32mPASS\x1b[0m"), std::string::npos) << text;
}

}  // namespace
}  // namespace ovix::cli::doctor
