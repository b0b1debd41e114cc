// The checkup's own nodes and ids: the network children's ids, the software ids, the split of
// a device failure into summary and fix, the node of a device without recipe, and which
// selectors count as naming the devices.
#include "commands/doctor/checkup.hpp"

#include <gtest/gtest.h>

#include "commands/doctor/doctor_command.hpp"

namespace ovix::cli::doctor {
namespace {

using ovix::doctor::CheckLayer;
using ovix::doctor::CheckStatus;

TEST(DoctorCheckup, TheGloveRecipeCollectsFor30SecondsEach) {
  // The limits the command line runs the checkup with, unless the test build of the program
  // sets others: the silent topic's end-to-end run is at a shortened limit.
  EXPECT_EQ(kGloveTimeoutMs, 30000u);
  // Equality holds only while nothing in this process has set `TestSeams::glove_collection`; a
  // test that sets it has to put it back, or this check starts to depend on test order.
  EXPECT_EQ(glove_collection_limit_ms(), kGloveTimeoutMs);
}

TEST(DoctorCheckup, NetworkIds) {
  // The name ends at the last " (" of the label, so "Ethernet 2 (Intel (R) Adapter)" keeps its
  // inner parenthesis: each space becomes "_20" and "(" becomes "_28", giving
  // "ethernet_202_20_28intel". Escaping works on bytes, not characters: "ü" is the two UTF-8 bytes
  // c3 bc, hence "_c3_bc", and the prefix's own underscore in front of it makes the double one.
  // Row order matters, because the summary ids carry the zero-based position among all children: "
  // (x)" is the sixth row and gets 5, although it is only the second child without a name.
  const std::vector<std::pair<std::string, std::string>> children = {
      {"Ethernet (192.168.1.7)", "env_network_ethernet"},
      {"Wi-Fi (192.168.1.5)", "env_network_wi_2dfi"},
      {"Summary", "env_network_summary"},
      {"Ethernet 2 (Intel (R) Adapter)", "env_network_ethernet_202_20_28intel"},
      {"Local Area Connection* 2 (169.254.0.1)", "env_network_local_20area_20connection_2a_202"},
      {" (x)", "env_network_summary_5"},  // nothing before the parenthesis
      {"Interface count", "env_network_summary_6"},
      {"eth0 ()", "env_network_eth0"},
      {"ünï (10.0.0.1)", "env_network__c3_bcn_c3_af"},
  };
  auto network = CheckResult::group("env_network", "Network interfaces", CheckLayer::Env, {});
  for (const auto& [label, id] : children)
    network.children.push_back(CheckResult::passed(label, CheckLayer::Env));
  // This label would yield "env_network_kept" by the naming rule, so finding "given" afterwards
  // shows that a present id wins over a derivable one.
  network.children.push_back(CheckResult::passed("kept (1.2.3.4)", CheckLayer::Env));
  network.children.back().id = "given";
  assign_network_ids(network);
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(network.children[i].id, children[i].second) << children[i].first;
  }
  EXPECT_EQ(network.children.back().id, "given");
}

TEST(DoctorCheckup, SoftwareIdsByPosition) {
  std::vector<CheckResult> items = {CheckResult::passed("CLI", CheckLayer::Env),
                                    CheckResult::passed("SDK", CheckLayer::Env),
                                    CheckResult::passed("Studio", CheckLayer::Env)};
  assign_software_ids(items);
  EXPECT_EQ(items[0].id, "sw_cli");
  EXPECT_EQ(items[1].id, "sw_sdk");
  EXPECT_EQ(items[2].id, "sw_studio");
  // The second pass mixes a preset id, a cleared one and a shorter list. The cleared item still
  // gets "sw_sdk", because the name follows the index and not the count of items lacking an id,
  // and a list of two must not be read past its end.
  items[0].id = "mine";
  items[1].id.clear();
  items.pop_back();  // no Studio installed
  assign_software_ids(items);
  EXPECT_EQ(items[0].id, "mine");
  EXPECT_EQ(items[1].id, "sw_sdk");
}

TEST(DoctorCheckup, DeviceFailureAndNoRecipe) {
  // The separator includes the blank after the symbol, so a text ending in the bare symbol stays
  // whole as the summary and yields no fix.
  const struct {
    std::string text, summary;
    std::optional<std::string> fix;
  } cases[] = {
      {"connection refused\n💡 check the cable", "connection refused", "check the cable"},
      {"", "unknown error", std::nullopt},
      {"timed out", "timed out", std::nullopt},
      {"a\n💡 b\n💡 c", "a", "b\n💡 c"},  // the first separator decides
      {"no blank\n💡", "no blank\n💡", std::nullopt},
  };
  for (const auto& c : cases) {
    const CheckResult node = device_failure_node(c.text);
    EXPECT_EQ(node.id, "");
    EXPECT_EQ(node.label, "connect & diagnose");
    EXPECT_EQ(node.status, CheckStatus::Fail);
    EXPECT_EQ(node.summary, c.summary);
    EXPECT_EQ(node.fix, c.fix);
  }
  // The type code is printed as at least two lower-case hexadecimal digits: 2 becomes 0x02 here,
  // 0xab stays as it is below.
  const CheckResult hand = no_recipe_result("ZH2K000000000007", 2);
  EXPECT_EQ(hand.id, "recipe");
  EXPECT_EQ(hand.label, "connect & diagnose");
  EXPECT_EQ(hand.status, CheckStatus::Skip);
  EXPECT_EQ(hand.layer, CheckLayer::Device);
  EXPECT_EQ(hand.summary,
            "not attempted: no diagnostic recipe for device (sn=ZH2K000000000007, device_id=0x02)");
  EXPECT_EQ(no_recipe_result("X", 0xab).summary,
            "not attempted: no diagnostic recipe for device (sn=X, device_id=0xab)");
  EXPECT_TRUE(hand.children.empty());
}

TEST(DoctorCheckup, SectionsOfDevices) {
  Checkup checkup;
  DeviceDiagnosis ok{"ZG1K1", 1,
                     std::vector<CheckResult>{CheckResult::passed("EMF", CheckLayer::Device)}};
  DeviceDiagnosis refused{
      "ZH2K2", std::nullopt,
      fail(CliError::make(CliErrorCode::NoResponse, "no answer\n💡 check power"))};
  // The return value is what the default checkup counts as a diagnosed device. A refused device
  // returns false yet still gets its section, so the report shows it while the count stays
  // unchanged.
  EXPECT_TRUE(add_device_section(checkup, ok));
  EXPECT_FALSE(add_device_section(checkup, refused));
  ASSERT_EQ(checkup.devices.size(), 2u);
  // A known type code gives the kind name as the label's prefix; without one the label falls back
  // to "Device".
  EXPECT_EQ(device_entry_label(checkup.devices[0]), "ovix_glove: ZG1K1");
  EXPECT_EQ(device_entry_label(checkup.devices[1]), "Device: ZH2K2");
  EXPECT_EQ(checkup.devices[1].checks.at(0).summary, "no answer");
  EXPECT_EQ(checkup.devices[1].checks.at(0).fix, "check power");
  // The default checkup stops at once on this error, whereas another connection failure becomes a
  // section and the next device is tried.
  EXPECT_TRUE(is_not_applicable_error(CliError::make(CliErrorCode::NotApplicable, "x")));
  EXPECT_FALSE(is_not_applicable_error(CliError::make(CliErrorCode::NoDevice, "x")));
}

// One usage event per check, in report order: the environment's without a device, each device
// section's with its serial (the Generic section and a failed connection included).
TEST(DoctorCheckup, CheckEvents) {
  Checkup checkup;
  checkup.environment.push_back(
      CheckResult::make("env_software", "Software", CheckLayer::Env, CheckStatus::Warn, "w"));
  // `passed` takes a label, not an id, so "env_system" never reaches the event and its `check_id`
  // is expected to be empty.
  checkup.environment.push_back(CheckResult::passed("env_system", CheckLayer::Env));
  checkup.devices.push_back(
      {"Generic",
       std::nullopt,
       {CheckResult::make("device_discovery", "Device discovery", CheckLayer::Access,
                          CheckStatus::Fail, "device scan failed: x")}});
  DeviceDiagnosis glove{
      "ZG1K1", 1,
      std::vector<CheckResult>{
          CheckResult::make("emf_disconnect", "EMF", CheckLayer::Device, CheckStatus::Fail, "f"),
          CheckResult::make("tactile_dead_pixel", "T", CheckLayer::Device, CheckStatus::Skip,
                            "s")}};
  // A failed connection has no checks of its own; its event comes from the single node that
  // `add_device_section` builds, which has an empty id but still carries the serial.
  DeviceDiagnosis refused{"ZH2K2", std::nullopt,
                          fail(CliError::make(CliErrorCode::NoResponse, "no answer"))};
  add_device_section(checkup, glove);
  add_device_section(checkup, refused);
  const std::vector<DoctorCheckEvent> expected = {
      {"env_software", "env", "warn", std::nullopt},
      {"", "env", "pass", std::nullopt},
      {"device_discovery", "access", "fail", std::nullopt},
      {"emf_disconnect", "device", "fail", "ZG1K1"},
      {"tactile_dead_pixel", "device", "skip", "ZG1K1"},
      {"", "device", "fail", "ZH2K2"},
  };
  const auto events = doctor_checks_to_events(checkup);
  // Must stop the test on a mismatch, since the loop indexes `expected` by the size of `events`.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The message leaves out `sn`, so a mismatch in the serial alone prints fields that look
    // right.
    EXPECT_EQ(events[i], expected[i])
        << i << ": " << events[i].check_id << " " << events[i].layer << " " << events[i].result;
  }
}

TEST(DoctorCheckup, TargetFilterAndExitCodes) {
  RunTarget none;
  none.timeout = std::chrono::seconds(3);  // a time-out alone names no device
  none.timeout_given = true;
  RunTarget by_sn;
  by_sn.sn = {"ZG1K1"};
  RunTarget by_address;
  by_address.address = "127.0.0.1:5000";
  RunTarget by_side;
  by_side.handedness = HandSide::Left;
  RunTarget by_type;
  by_type.device_type = kOvixGlove;
  EXPECT_FALSE(has_target_filter(none));
  EXPECT_FALSE(has_target_filter(RunTarget{}));
  // Each target sets exactly one selector, so every one of the four has to be sufficient alone.
  for (const RunTarget* t : {&by_sn, &by_address, &by_side, &by_type})
    EXPECT_TRUE(has_target_filter(*t));

  // An undecided or unsupported check exits with 1 like a failed one, while a warning or a skip
  // counts as success. A verdict added to the enumeration needs its own row, as the loop covers
  // just what is listed.
  const std::pair<ItemVerdict, unsigned> codes[] = {
      {ItemVerdict::Pass, 0}, {ItemVerdict::Fail, 1},          {ItemVerdict::Warn, 0},
      {ItemVerdict::Skip, 0}, {ItemVerdict::Indeterminate, 1}, {ItemVerdict::Unsupported, 1}};
  for (const auto& [verdict, code] : codes)
    EXPECT_EQ(verdict_exit_code(verdict), code) << verdict_name(verdict);
}

}  // namespace
}  // namespace ovix::cli::doctor
