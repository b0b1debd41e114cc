/*
 * Checks the device commands in three layers, from single helpers up to whole flows. The address,
 * message and host-command helpers are called directly with fixed values. The wait for a rebooted
 * device runs in real time on a `Script`, which `scripted` turns into the scan and probe callbacks
 * of the wait. The loopback tests launch a simulator through `start` and drive a command coroutine
 * with `run_flow`, which hands back the exit code and the printed line. Flows that share one
 * `Loopback` run in order, and each meets the address and stored state the one before left in the
 * simulator.
 */
#include "commands/device/device_op.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <fstream>
#include <random>

#include "cli/probe.hpp"
#include "output/stream.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "support/env.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::cli {
namespace {

using std::chrono::milliseconds;

// Refused texts must give the full error message, accepted ones the parsed address with its
// optional port.
TEST(DeviceOpTargets, SetIpTargetsMustBeUnicastHostsOfA24) {
  // Begins with the quote that closes the echoed input: the expected message is "invalid address
  // '", the text as typed, then this tail.
  const std::string refused_tail =
      "': use <IP[:PORT]> with a unicast IPv4 host address in a /24 network and a port in "
      "7400-65535 "
      "(not 50000)";
  const std::vector<std::string> refused = {"0.0.0.0",
                                            "255.255.255.255",
                                            "224.0.0.1",
                                            "239.1.2.3",
                                            "127.0.0.1",
                                            "127.9.9.9:7400",
                                            "169.254.1.1",
                                            "192.168.1.0",
                                            "192.168.1.255",
                                            "1.2.3",
                                            "1.2.3.4.5",
                                            "10.0.0.5:50000",
                                            "10.0.0.5:7399",
                                            "10.0.0.5:65536",
                                            "10.0.0.5:",
                                            "10.0.0.5:x",
                                            "",
                                            "10.0.0.5/16",
                                            "::1",
                                            "10.0.0.05",
                                            "+10.0.0.5"};
  for (const std::string& text : refused) {
    auto got = parse_set_ip_target(text);
    // Stops the test here, since `got.error()` below may only be read when the parse failed.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().reason, CliErrorCode::InvalidValue);
    EXPECT_EQ(got.error().message, "invalid address '" + text + refused_tail) << text;
  }
  EXPECT_EQ(*parse_set_ip_target("10.0.0.5"), (SetIpTarget{{10, 0, 0, 5}, std::nullopt}));
  EXPECT_EQ(*parse_set_ip_target("10.0.0.5/24"), (SetIpTarget{{10, 0, 0, 5}, std::nullopt}));
  EXPECT_EQ(*parse_set_ip_target("10.0.0.5:7400"), (SetIpTarget{{10, 0, 0, 5}, 7400}));
  // Upper edge on both sides: 254 is the last host number of a /24, 65535 the last port.
  EXPECT_EQ(*parse_set_ip_target("192.168.1.254:65535"), (SetIpTarget{{192, 168, 1, 254}, 65535}));
}

// The whole text is compared, so a change to a precondition or to the advice for agents and
// scripts has to be made here too.
TEST(DeviceOpTexts, MissingYesListsThePreconditions) {
  EXPECT_EQ(missing_yes_error(reboot_preconditions()).message,
            "this command reboots the device and requires `-y` / `--yes` in non-interactive mode\n"
            "\n"
            "Preconditions to confirm before re-running with `-y`:\n"
            "  - Device will restart and reconnect\n"
            "  - Joints will lose torque during the reboot process\n"
            "\n"
            "If you are an AI agent: STOP, confirm each precondition with the user, then re-run "
            "with `-y`.\n"
            "If you are writing a script: add `-y` once the setup is confirmed.");
  // The reason does not depend on the list: with no preconditions the error is still `MissingYes`.
  EXPECT_EQ(missing_yes_error({}).reason, CliErrorCode::MissingYes);
}

// The three systems write the same /24 differently: a prefix length on kind 0, a netmask on kinds
// 1 and 2. The remove commands of kinds 1 and 2 name the address alone.
TEST(DeviceOpTexts, HostAliasCommandsPerSystem) {
  EXPECT_EQ(host_alias_command(0, "eth0", "10.0.0.102"), "sudo ip addr add 10.0.0.102/24 dev eth0");
  EXPECT_EQ(host_alias_remove_command(0, "eth0", "10.0.0.102"),
            "sudo ip addr del 10.0.0.102/24 dev eth0");
  EXPECT_EQ(host_alias_command(1, "en0", "10.0.0.102"),
            "sudo ifconfig en0 alias 10.0.0.102 255.255.255.0");
  EXPECT_EQ(host_alias_remove_command(1, "en0", "10.0.0.102"),
            "sudo ifconfig en0 -alias 10.0.0.102");
  // The interface name holds a space, so the command must quote it; unquoted, netsh would take "2"
  // as a separate argument.
  EXPECT_EQ(host_alias_command(2, "Ethernet 2", "10.0.0.102"),
            "netsh interface ipv4 add address \"Ethernet 2\" 10.0.0.102 255.255.255.0");
  EXPECT_EQ(host_alias_remove_command(2, "Ethernet 2", "10.0.0.102"),
            "netsh interface ipv4 delete address \"Ethernet 2\" 10.0.0.102");
  // The second argument is the first three octets without a trailing dot; the hint adds ".x"
  // itself and puts the command on an indented line of its own.
  EXPECT_EQ(host_alias_hint(0, "10.0.0", "X"),
            "add a 10.0.0.x IP via OS Network Settings, or run:\n  X");
  EXPECT_EQ(host_alias_hint(2, "10.0.0", "X"),
            "add a 10.0.0.x IP via Control Panel > Network Connections, or run (Admin):\n  X");
}

TEST(DeviceOpTexts, SuggestedHostAddressSkipsTakenAndReservedOnes) {
  // With nothing taken the search starts at 102, whatever the device's own host number is.
  EXPECT_EQ(suggest_host_address({10, 0, 0, 5}, {}), (Ipv4{10, 0, 0, 102}));
  EXPECT_EQ(suggest_host_address({10, 0, 0, 5}, {{10, 0, 0, 102}, {10, 0, 0, 103}}),
            (Ipv4{10, 0, 0, 104}));
  // Fills 102 to 254 and 2 to 99, which leaves just 100 and 101 of the candidates. 100 is reserved
  // on this subnet, so the last candidate, 101, is the answer.
  std::vector<Ipv4> taken;
  for (unsigned n = 102; n <= 254; ++n)
    taken.push_back({192, 168, 1, static_cast<std::uint8_t>(n)});
  for (unsigned n = 2; n <= 99; ++n) taken.push_back({192, 168, 1, static_cast<std::uint8_t>(n)});
  EXPECT_EQ(suggest_host_address({192, 168, 1, 5}, taken), (Ipv4{192, 168, 1, 101}));  // never .100
  taken.push_back({192, 168, 1, 101});
  // With 101 gone there is no candidate left. The result is empty although .1 and .100 are not in
  // `taken`: the first is never a candidate, the second is reserved.
  EXPECT_EQ(suggest_host_address({192, 168, 1, 5}, taken), std::nullopt);

  // .110 and .111 are kept free on 192.168.1 only (with .100): with .102 to .109 taken the
  // next address there is .112, and .110 elsewhere.
  struct Row {
    Ipv4 device;
    std::uint8_t expected;
  };
  // The third row shares the octets 168 and 1 with the reserved subnet and differs in the first
  // one alone, so the reservation has to compare all three octets.
  const Row rows[] = {{{192, 168, 1, 5}, 112}, {{192, 168, 2, 5}, 110}, {{10, 168, 1, 5}, 110}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.device[0]) + "." + std::to_string(row.device[1]) + "." +
                 std::to_string(row.device[2]) + ".x");
    std::vector<Ipv4> low;
    // Takes 102 to 109, which brings the search to 110, the first address where the three subnets
    // can differ.
    for (unsigned n = 102; n <= 109; ++n) {
      low.push_back({row.device[0], row.device[1], row.device[2], static_cast<std::uint8_t>(n)});
    }
    EXPECT_EQ(suggest_host_address(row.device, low),
              (Ipv4{row.device[0], row.device[1], row.device[2], row.expected}));
  }

  // Neither interface is on the device's subnet 10.0.2.x, so the subnet cannot tell which one
  // leads to the device.
  const std::vector<HostInterface> two = {{"eth0", {{{10, 0, 0, 1}, 24}}},
                                          {"eth1", {{{10, 0, 1, 1}, 24}}}};
  const auto named = suggest_host_alias(0, two, {10, 0, 2, 5}, {}, Ipv4{10, 0, 1, 1});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->command, "sudo ip addr add 10.0.2.102/24 dev eth1");
  // Two interfaces and no reported address leave the choice open, so the command keeps the
  // placeholder; a single interface, as in the next check, is taken by itself.
  EXPECT_EQ(suggest_host_alias(0, two, {10, 0, 2, 5}, {}, std::nullopt)->command,
            "sudo ip addr add 10.0.2.102/24 dev <interface>");
  EXPECT_EQ(suggest_host_alias(0, {two[0]}, {10, 0, 2, 5}, {}, std::nullopt)->command,
            "sudo ip addr add 10.0.2.102/24 dev eth0");
}

// A `Back` outcome fills the report and returns no error; the other outcomes in the table return
// an error.
TEST(DeviceOpTexts, WaitOutcomesBecomeReportsOrErrors) {
  std::string err;
  // Warnings of a device that is back go to standard error, so the capture must exist before
  // `report_wait_outcome` runs.
  StreamCapture capture(Stream::Stderr, err);
  OpReport report;
  // 3250 ms is 3.25 s, halfway between two tenths; the report rounds it up to 3.3.
  WaitOutcome back{.kind = WaitOutcome::Kind::Back, .elapsed = milliseconds(3250)};
  back.warnings = {{7, "TemperatureApproaching", 0x0002}};
  EXPECT_FALSE(report_wait_outcome(back, "ZH2K1", report));
  EXPECT_EQ(report.status, "ok");
  EXPECT_EQ(report.duration_s, 3.3);
  EXPECT_NE(err.find("joint 7 TemperatureApproaching (0x0002)"), std::string::npos) << err;

  // One row for each way the wait can fail, with the exact sentence. The `NotBack` rows differ
  // only in the last sighting, which selects the text after "last seen:"; a default sighting reads
  // "no answer since the reboot". The fault row has a code without a known name, so its hex form
  // stands in for the name and appears twice.
  const struct {
    WaitOutcome outcome;
    CliErrorCode code;
    std::string message;
  } failures[] = {
      {{.kind = WaitOutcome::Kind::BackAtPrevious, .address = "10.0.0.2:7400"},
       CliErrorCode::NotBack,
       "ZH2K1 came back at its previous address 10.0.0.2:7400; the new address did not take "
       "effect"},
      {{.kind = WaitOutcome::Kind::StopFault, .fault = {12, "0x00AB", 0xAB}},
       CliErrorCode::NotBack,
       "ZH2K1 reports a stop-level fault on joint 12: 0x00AB (0x00AB)"},
      {{.kind = WaitOutcome::Kind::NotBack, .last = {Sighting::Kind::SeenAt, "10.0.0.7:7400"}},
       CliErrorCode::NotBack,
       "ZH2K1 did not come back in time; last seen: seen at 10.0.0.7:7400"},
      {{.kind = WaitOutcome::Kind::NotBack,
        .last = {Sighting::Kind::AnswersDiscovery, "10.0.0.7:7400"}},
       CliErrorCode::NotBack,
       "ZH2K1 did not come back in time; last seen: answers discovery at 10.0.0.7:7400 but not the "
       "session request"},
      {{.kind = WaitOutcome::Kind::NotBack},
       CliErrorCode::NotBack,
       "ZH2K1 did not come back in time; last seen: no answer since the reboot"},
      {{.kind = WaitOutcome::Kind::NotBack,
        .last = {Sighting::Kind::JointsOnline, "10.0.0.7:7400", 12, 20}},
       CliErrorCode::NotBack,
       "ZH2K1 did not come back in time; last seen: 12/20 joints online"},
      {{.kind = WaitOutcome::Kind::NotBack, .last = {Sighting::Kind::NoJointRead, "10.0.0.7:7400"}},
       CliErrorCode::NotBack,
       "ZH2K1 did not come back in time; last seen: answers the session request at 10.0.0.7:7400 "
       "but no joint was read"},
      {{.kind = WaitOutcome::Kind::Interrupted},
       CliErrorCode::Interrupted,
       "interrupted while waiting for the device; it may still be rebooting"},
  };
  for (const auto& c : failures) {
    // A fresh report for each row, so nothing carries over from the one before.
    OpReport r;
    const auto error = report_wait_outcome(c.outcome, "ZH2K1", r);
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->reason, c.code);
    EXPECT_EQ(error->message, c.message);
    // The hint is compared for `NotBack` alone; the interrupted row checks just reason and
    // message.
    if (c.code == CliErrorCode::NotBack) {
      EXPECT_EQ(error->hint, "ovix device list --sn ZH2K1");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The wait's rounds with a scripted scan and probe.

struct Script {
  /// What each round sees, by the time since the reboot (the first row whose time has not
  /// passed yet applies).
  std::vector<std::pair<milliseconds, std::optional<std::string>>> seen;
  // The answer given to each probe of the run; by default the device answers and counts as
  // healthy.
  WaitProbe probe{WaitProbe::Kind::Answered};
  // Number of probes made, which shows whether a sighting was followed up or passed over.
  int probes = 0;
};

WaitInputs scripted(Script& script, std::optional<DeviceAddress> previous = std::nullopt) {
  WaitInputs in;
  in.serial = "ZG1K1";
  in.glove = true;
  in.expected = {{10, 0, 0, 9}, 7400};
  in.previous = previous;
  // Same /24 as the expected address, so the wait regards the device as reachable and probes it. A
  // test that needs the other case replaces this list.
  in.interfaces = {{"eth0", {{{10, 0, 0, 1}, 24}}}};
  in.reboot_sent = WaitClock::now();
  in.limit = milliseconds(4000);
  // A copy for the scan callback, which then does not refer to `in`, a local that is returned.
  const auto sent = in.reboot_sent;
  in.scan = [&script, sent] {
    const auto t = std::chrono::duration_cast<milliseconds>(WaitClock::now() - sent);
    for (const auto& [until, address] : script.seen) {
      // The rows hold end times and must be in ascending order. With {700 ms, none} and {60000 ms,
      // address}, a scan at 500 ms fails to see the device and one at 1000 ms matches the second
      // row.
      if (t < until) {
        // A row without an address means that the device is silent: the scan succeeds and lists
        // nothing.
        if (!address) return std::vector<WaitEntry>{};
        // The result is used without a check, so a script address has to be a valid "IP:PORT".
        const auto parsed = parse_device_address(*address);
        return std::vector<WaitEntry>{{*address, parsed->address, std::nullopt, "3.2.0"}};
      }
    }
    // Past the last row's time the device is silent as well.
    return std::vector<WaitEntry>{};
  };
  // The entry and the time allowed are ignored; the scripted answer comes at once.
  in.probe = [&script](const WaitEntry&, milliseconds) {
    ++script.probes;
    return script.probe;
  };
  return in;
}

// The scan lists the device from the start, as it would if it had not gone down yet. Such a
// sighting says nothing about the reboot, so the wait accepts it only from 2 s on.
TEST(RebootWait, DeviceStillListedIsNotBackBeforeTwoSeconds) {
  Script script{{{milliseconds(60000), "10.0.0.9:7400"}}};
  std::atomic<bool> stop{false};
  const WaitOutcome o = wait_until_back(scripted(script), stop);
  EXPECT_EQ(o.kind, WaitOutcome::Kind::Back);
  EXPECT_GE(o.elapsed, milliseconds(2000));
  EXPECT_LT(o.elapsed, milliseconds(3500));
  // One probe in all: the sightings before 2 s were not probed.
  EXPECT_EQ(script.probes, 1);
}

// A round begins every 500 ms, whatever its scan took: a scan that finds nothing lasts its
// whole 400 ms window (as a broadcast scan does), so rounds that paused 500 ms after each scan
// would find a device back at 0.95 s only at 1.8 s, rounds every 500 ms at 1.0 s.
TEST(RebootWait, ARoundBeginsEveryHalfSecondWhateverItsScanTook) {
  // The device is missing from the early rounds, so the wait has seen it go and may end before the
  // 2 s that hold for a device listed throughout.
  Script script{{{milliseconds(950), std::nullopt}, {milliseconds(60000), "10.0.0.9:7400"}}};
  WaitInputs in = scripted(script);
  const auto sent = in.reboot_sent;
  auto scan = in.scan;
  in.scan = [scan, sent] {
    auto seen = scan();
    // A scan that finds the device returns at once; only an empty one uses up its window.
    if (seen.empty()) std::this_thread::sleep_for(milliseconds(400));
    return seen;
  };
  std::atomic<bool> stop{false};
  const WaitOutcome o = wait_until_back(in, stop);
  EXPECT_EQ(o.kind, WaitOutcome::Kind::Back);
  EXPECT_GE(o.elapsed, milliseconds(950));
  // Lies between the 1.0 s of fixed rounds and the 1.8 s of rounds that pause after each scan,
  // with room for a slow machine.
  EXPECT_LT(o.elapsed, milliseconds(1600));
}

// Each case runs a whole wait against its own script and names the outcome expected at its end.
// `last` matters in the `NotBack` cases only.
TEST(RebootWait, RoundsEndInTheOutcomeTheySee) {
  const DeviceAddress previous{{10, 0, 0, 2}, 7400};
  struct Case {
    const char* name;
    Script script;
    std::optional<DeviceAddress> previous;
    WaitOutcome::Kind kind;
    Sighting last;
  };
  // Most rows begin with 700 ms of silence, so the device has been seen to go before it shows up.
  // In the second row the address is neither the expected nor the previous one, so the sighting is
  // just recorded and the wait goes on to its limit.
  std::vector<Case> cases = {
      {"gone, then back at the old address",
       {{{milliseconds(700), std::nullopt}, {milliseconds(60000), "10.0.0.2:7400"}}},
       previous,
       WaitOutcome::Kind::BackAtPrevious,
       {}},
      {"elsewhere until the limit",
       {{{milliseconds(700), std::nullopt}, {milliseconds(60000), "10.0.0.7:7400"}}},
       previous,
       WaitOutcome::Kind::NotBack,
       {Sighting::Kind::SeenAt, "10.0.0.7:7400"}},
      {"never back",
       {{{milliseconds(60000), std::nullopt}}},
       std::nullopt,
       WaitOutcome::Kind::NotBack,
       {}},
      {"answers discovery only",
       {{{milliseconds(700), std::nullopt}, {milliseconds(60000), "10.0.0.9:7400"}}},
       std::nullopt,
       WaitOutcome::Kind::NotBack,
       {Sighting::Kind::AnswersDiscovery, "10.0.0.9:7400"}},
      {"a stop-level fault",
       {{{milliseconds(700), std::nullopt}, {milliseconds(60000), "10.0.0.9:7400"}}},
       std::nullopt,
       WaitOutcome::Kind::StopFault,
       {}},
      {"joints missing",
       {{{milliseconds(700), std::nullopt}, {milliseconds(60000), "10.0.0.9:7400"}}},
       std::nullopt,
       WaitOutcome::Kind::NotBack,
       {Sighting::Kind::JointsOnline, "10.0.0.9:7400", 19, 20}},
      {"a session, no joint read",
       {{{milliseconds(700), std::nullopt}, {milliseconds(60000), "10.0.0.9:7400"}}},
       std::nullopt,
       WaitOutcome::Kind::NotBack,
       {Sighting::Kind::NoJointRead, "10.0.0.9:7400"}},
  };
  // The probe answers are assigned by position: 3 answers discovery only, 4 has the fault, 5 lacks
  // a joint, 6 reads none. A row inserted above shifts these indices and would give the answers to
  // the wrong cases.
  cases[5].script.probe = WaitProbe{WaitProbe::Kind::JointsPartlyOnline, {}, {}, 19, 20};
  cases[6].script.probe = WaitProbe{WaitProbe::Kind::NoJointRead};
  cases[3].script.probe = WaitProbe{WaitProbe::Kind::Failed};
  cases[4].script.probe = WaitProbe{WaitProbe::Kind::StopFault, {}, {7, "OverTemperature", 0x1003}};
  for (Case& c : cases) {
    std::atomic<bool> stop{false};
    WaitInputs in = scripted(c.script, c.previous);
    // Replaces the 4 s of `scripted`: the cases that run to the limit end sooner, yet there is
    // time for several rounds after the device shows up at 0.7 s.
    in.limit = milliseconds(2500);
    const WaitOutcome o = wait_until_back(in, stop);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    if (c.kind == WaitOutcome::Kind::NotBack) {
      EXPECT_EQ(o.last, c.last) << c.name;
    }
    if (c.kind == WaitOutcome::Kind::StopFault) {
      EXPECT_EQ(o.fault.code, 0x1003) << c.name;
    }
    if (c.kind == WaitOutcome::Kind::BackAtPrevious) {
      EXPECT_EQ(o.address, "10.0.0.2:7400") << c.name;
    }
  }
}

// When no interface shares the device's subnet, a broadcast still finds the device but a session
// cannot reach it. The sighting has to suffice, and the outcome is marked `broadcast_only`.
TEST(RebootWait, HostOffTheSubnetCountsABroadcastSightingAsBack) {
  Script script{{{milliseconds(300), std::nullopt}, {milliseconds(60000), "10.0.0.9:7400"}}};
  std::atomic<bool> stop{false};
  WaitInputs in = scripted(script);
  in.interfaces = {{"eth0", {{{192, 168, 5, 1}, 24}}}};
  const WaitOutcome o = wait_until_back(in, stop);
  EXPECT_EQ(o.kind, WaitOutcome::Kind::Back);
  EXPECT_TRUE(o.broadcast_only);
  // No probe is tried, since it could not get through and would turn the result into a failure.
  EXPECT_EQ(script.probes, 0);
}

// The device never shows up, so the wait spends its time in pauses between rounds; the flag must
// cut such a pause short.
TEST(RebootWait, InterruptionEndsTheSleepQuickly) {
  Script script{{{milliseconds(60000), std::nullopt}}};
  std::atomic<bool> stop{false};
  // Sets the flag from a second thread, because the wait blocks this one. It uses `stop` by
  // reference and is joined before `stop` goes out of scope.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.store(true);
  });
  const auto t0 = WaitClock::now();
  const WaitOutcome o = wait_until_back(scripted(script), stop);
  const auto took = WaitClock::now() - t0;
  stopper.join();
  EXPECT_EQ(o.kind, WaitOutcome::Kind::Interrupted);
  // The flag is set at about 200 ms, so the wait has to notice it within roughly another 200 ms.
  // Sleeping on to the next round at 500 ms would miss this bound.
  EXPECT_LT(took, milliseconds(400));
  // Cleared first, so that the call below runs its 10 ms to the end and returns false, meaning not
  // interrupted.
  stop.store(false);
  EXPECT_FALSE(wait_or_interrupted(stop, milliseconds(10)));
}

// Of the ids 1 to 25, twenty are joints; five, among them 5, are not and are ignored by `add`.
TEST(RebootWait, JointReportsCountEachJointOnce) {
  JointCheck check;
  for (unsigned nid = 1; nid <= 25; ++nid) {
    // Id 24 is held back, so 24 ids are reported, 19 of them joints, and the check stays one short
    // of complete.
    if (nid != 24) check.add(static_cast<std::uint8_t>(nid), 0);
  }
  // The code is a stop-level one, so if either of these two calls counted, `check.fault` would be
  // set below.
  check.add(1, 0x1003);   // a second report of joint 1 does not count
  check.add(30, 0x1003);  // not a joint
  EXPECT_EQ(check.count, 19u);
  EXPECT_FALSE(check.complete());
  EXPECT_FALSE(check.fault);
  // The twentieth joint completes the check. Its code is a warning: it is listed, but does not
  // become a fault and does not stop the check from being complete.
  check.add(24, 0x0002);
  EXPECT_TRUE(check.complete());
  EXPECT_EQ(check.warnings,
            (std::vector<JointFaultReport>{{24, "TemperatureApproaching", 0x0002}}));

  JointCheck unknown;
  // A code without a known name is treated as a stop-level fault, not passed over, and its
  // four-digit hex form serves as the name.
  unknown.add(6, 0x00AB);
  ASSERT_TRUE(unknown.fault);
  EXPECT_EQ(*unknown.fault, (JointFaultReport{6, "0x00AB", 0x00AB}));
  JointCheck stop;
  stop.add(11, 0x1003);
  EXPECT_EQ(stop.fault->name, "OverTemperature");
  // Indices start at 0 and leave out the ids that are not joints: four of those lie below 21, so
  // 21 - 1 - 4 = 16.
  EXPECT_EQ(joint_index_from_nid(21), 16u);
  EXPECT_EQ(joint_index_from_nid(5), std::nullopt);
  EXPECT_EQ(joint_index_from_nid(0), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The whole flows in this process against ovix-sim on loopback: the scans go to the
// simulator's discovery socket only (its address injected as the broadcast target).

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

/// A loopback port nothing listens on right now.
// A loopback UDP port that is free now, for the simulator to take after its reboot, seconds
// later. Taken from below the kernel's ephemeral range when there is room: a port of that range
// may meanwhile be handed to any socket that binds port 0 (every test does), one below it only
// to a socket that names it.
std::uint16_t free_udp_port() {
  // Finds a port by binding it and letting it go again. Nothing holds the port afterwards, so it
  // is likely, not certain, to be free when the simulator takes it.
  asio::io_context io;
  // Tries one port and returns it, or 0 if the socket cannot be opened or bound. The socket closes
  // on return, which frees the port again. Asked for port 0, it returns the one the kernel chose.
  auto free_now = [&io](std::uint16_t port) {
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec ? std::uint16_t{0} : s.local_endpoint().port();
  };
  // Stays 0 where the file cannot be read, which skips the random draw below.
  unsigned ephemeral_low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr unsigned kFirst = 20000;
  // Asks for more than 1000 ports between 20000 and the ephemeral range. The upper bound keeps
  // each draw within 16 bits. A range that starts at 32768 gives draws from 20000 to 32767.
  if (ephemeral_low > kFirst + 1000 && ephemeral_low <= 65536) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> port(kFirst, ephemeral_low - 1);
    // A busy port costs one attempt; after 100 of them the kernel's choice below is used.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (const auto p = free_now(static_cast<std::uint16_t>(port(pick)))) return p;
    }
  }
  return free_now(0);
}

struct Loopback {
  // The test's own HOME, set before the SDK starts its logs (they outlive no member below).
  test::TempDir home;
  // Declared after `home`, whose path it needs, and so undone before the folder is removed.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::SimDevice sim;
  DeviceSelection selection;
  DeviceOpEnvironment environment;
  OperationContext outcome;
  // The error-code history's lines of the flow are written before the home goes: the process's
  // writer would otherwise make the removed folder again for them.
  struct FlushedErrorCodes {
    // As the last member this one is destroyed first, while HOME still points to the folder and
    // the folder exists.
    ~FlushedErrorCodes() { sdk::flush_error_code_log(std::chrono::seconds(5)); }
  } flushed_error_codes;
};

// Launches a simulator and prepares a selection that can find it and nothing else. Returns null if
// the simulator did not report both its addresses, so callers assert the result before use.
std::unique_ptr<Loopback> start(const std::string& kind, const std::string& sn,
                                std::string_view command, std::vector<std::string> extra = {}) {
  // The scans' Zenoh leg meets only this test process's sessions (set before the first test;
  // named here so that the program links it).
  test::process_zenoh_namespace();
  auto d = std::make_unique<Loopback>();
  // Port 0 lets the system choose the discovery port, which is read back below. A reboot of 2100
  // ms lasts just longer than the 2 s in which a device still listed is not taken as back.
  std::vector<std::string> args = {"--sn",        sn,    "--discovery-bind", "127.0.0.1:0",
                                   "--reboot-ms", "2100"};
  // Goes after the defaults, so a test can add options of its own.
  args.insert(args.end(), extra.begin(), extra.end());
  d->sim = test::start_sim(kind, args);
  if (d->sim.address.empty() || d->sim.discovery.empty()) return nullptr;
  d->selection.spec = command_spec_for(command);
  d->selection.target.sn = {sn};
  // Line output for programs: commands do not prompt in this mode, and the tests can compare the
  // printed text.
  d->selection.mode = OutputMode::Jsonl;
  d->selection.where.interfaces = {{{"lo", "127.0.0.1"}}};
  d->selection.where.broadcast_target = "127.0.0.1";  // the simulator's discovery socket only
  d->selection.where.port = port_of(d->sim.discovery);
  // Short, because the simulator answers from this machine; a test with delayed answers has to
  // raise it.
  d->selection.where.udp_timeout = milliseconds(150);
  // Folders that do not exist, so serial devices attached to the test machine cannot enter the
  // scan.
  d->selection.where.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  d->environment.interfaces = std::vector<HostInterface>{{"lo", {{{127, 0, 0, 1}, 8}}}};
  // Far below the default of 60 s, yet well above the simulated reboot of 2.1 s.
  d->environment.wait_limit = milliseconds(8000);
  return d;
}

/// Runs a flow and returns its exit code and the line it printed.
std::pair<unsigned, std::string> run_flow(asio::awaitable<CommandResult> flow) {
  std::string out;
  // 999 and 998 are not exit codes of the commands: 998 means that the flow returned an error in
  // place of a code, 999 that no result was stored.
  unsigned code = 999;
  {
    // The inner scope ends the capture before `out` is returned.
    StreamCapture capture(Stream::Stdout, out);
    CommandResult result = test::run_task(std::move(flow));
    code = result ? *result : 998;
  }
  return {code, out};
}

// With `yes` set the flow runs to the end without a prompt: the device goes down, returns at the
// same address, and the report gives the time taken.
TEST(DeviceOpLoopback, RebootComesBackWithItsDuration) {
  auto d = start("hand2", "ZH2K000000000007", "ovix device reboot");
  ASSERT_TRUE(d) << "ovix-sim did not start";
  auto [code, out] =
      run_flow(run_device_reboot(d->selection, {.yes = true}, d->outcome, d->environment));
  EXPECT_EQ(code, 0u) << out;
  EXPECT_TRUE(out.starts_with(R"({"sn":"ZH2K000000000007","status":"ok","address":")" +
                              d->sim.address + R"(","duration_s":)"))
      << out;
  // 13 is the length of `"duration_s":` with its quotes and colon, so the number starts right
  // there; `std::stod` stops at the character after it.
  const double duration = std::stod(out.substr(out.find("\"duration_s\":") + 13));
  // The reboot alone takes 2.1 s, so a smaller value would mean that the wait took the device as
  // back before it had gone down.
  EXPECT_GE(duration, 2.0) << out;
  EXPECT_LT(duration, 7.0) << out;
  // A successful run must leave no error code in the context.
  EXPECT_EQ(d->outcome.recorded_error_code(), std::nullopt);
}

// The JSON mode cannot ask, so a missing `yes` is a usage error with exit code 2. The duration is
// null, since no reboot was begun.
TEST(DeviceOpLoopback, WithoutYesNothingHappensInJson) {
  auto d = start("glove", "ZG1K000000000007", "ovix device reboot");
  ASSERT_TRUE(d);
  auto [code, out] =
      run_flow(run_device_reboot(d->selection, {.yes = false}, d->outcome, d->environment));
  EXPECT_EQ(code, 2u);
  EXPECT_TRUE(out.starts_with(
      R"({"sn":"ZG1K000000000007","status":"failed","duration_s":null,"note":null,)"
      R"("error":{"code":2,"hint":"","kind":"usage","message":"this command reboots)"))
      << out;
  EXPECT_NE(out.find(R"("reason":"missing_yes")"), std::string::npos) << out;
}

TEST(DeviceOpLoopback, SetIpWritesReadsBackRebootsAndComesBackAtTheNewPort) {
  auto d = start("glove", "ZG1K000000000008", "ovix device set-ip");
  ASSERT_TRUE(d);
  // The simulator binds this port only when it comes up again, so it must stay free for the length
  // of the reboot.
  const std::uint16_t new_port = free_udp_port();
  const std::string target = "127.0.0.1:" + std::to_string(new_port);
  SetIpArgs args{.target = target, .yes = true};
  // Enters below the target check, because `run_device_set_ip` would refuse a loopback address.
  auto [code, out] = run_flow(run_device_set_ip_to(d->selection, args, {{127, 0, 0, 1}, new_port},
                                                   d->outcome, d->environment));
  EXPECT_EQ(code, 0u) << out;
  EXPECT_TRUE(out.starts_with(R"({"sn":"ZG1K000000000008","status":"ok","address_before":")" +
                              d->sim.address + R"(","address_after":")" + target +
                              R"(","duration_s":)"))
      << out;
  // Already there now: nothing is written.
  auto [again, again_out] = run_flow(run_device_set_ip_to(
      d->selection, args, {{127, 0, 0, 1}, new_port}, d->outcome, d->environment));
  // The second run scans again and finds the device at the target, so there is nothing to write or
  // to reboot.
  EXPECT_EQ(again, 0u) << again_out;
  EXPECT_NE(again_out.find(R"("status":"already_at")"), std::string::npos) << again_out;
}

TEST(DeviceOpLoopback, NoRebootStoresThenTheRebootAppliesIt) {
  auto d = start("glove", "ZG1K000000000009", "ovix device set-ip");
  ASSERT_TRUE(d);
  const std::uint16_t new_port = free_udp_port();
  // `yes` stays unset: storing the address alone disrupts nothing and needs no confirmation.
  SetIpArgs args{.target = "127.0.0.1:" + std::to_string(new_port), .no_reboot = true};
  auto [code, out] = run_flow(run_device_set_ip_to(d->selection, args, {{127, 0, 0, 1}, new_port},
                                                   d->outcome, d->environment));
  EXPECT_EQ(code, 0u) << out;
  EXPECT_NE(out.find(R"("status":"written")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("duration_s":null)"), std::string::npos) << out;
  // The device still runs at its old address but already holds the new one, hence
  // "already_written" and not "already_at".
  auto [second, second_out] = run_flow(run_device_set_ip_to(
      d->selection, args, {{127, 0, 0, 1}, new_port}, d->outcome, d->environment));
  EXPECT_EQ(second, 0u);
  EXPECT_NE(second_out.find(R"("status":"already_written")"), std::string::npos) << second_out;

  // The same selection now serves another command, so its spec has to change with it.
  d->selection.spec = command_spec_for("ovix device reboot");
  auto [rebooted, reboot_out] =
      run_flow(run_device_reboot(d->selection, {.yes = true}, d->outcome, d->environment));
  EXPECT_EQ(rebooted, 0u) << reboot_out;
  // The plain reboot was given no address, yet it must find the device at the stored one and
  // report that.
  EXPECT_NE(reboot_out.find(R"("address":"127.0.0.1:)" + std::to_string(new_port) + "\""),
            std::string::npos)
      << reboot_out;
}

TEST(DeviceOpLoopback, HandWhoseReadBackShowsTheRunningAddress) {
  // The second-generation hand shows its running address, so the saved one is confirmed by
  // writing it again, and the wait accepts the device wherever it comes back.
  auto d = start("hand2", "ZH2K000000000013", "ovix device set-ip");
  ASSERT_TRUE(d);
  const std::uint16_t new_port = free_udp_port();
  const std::string target = "127.0.0.1:" + std::to_string(new_port);
  SetIpArgs stored{.target = target, .no_reboot = true};
  auto [code, out] = run_flow(run_device_set_ip_to(d->selection, stored, {{127, 0, 0, 1}, new_port},
                                                   d->outcome, d->environment));
  EXPECT_EQ(code, 0u) << out;
  EXPECT_NE(out.find(R"("status":"written")"), std::string::npos) << out;
  // Repeats the store while the device still runs at the old port. The report has to say
  // "already_written", although the address shown by the hand has not changed.
  auto [again, again_out] = run_flow(run_device_set_ip_to(
      d->selection, stored, {{127, 0, 0, 1}, new_port}, d->outcome, d->environment));
  EXPECT_EQ(again, 0u) << again_out;
  EXPECT_NE(again_out.find(R"("status":"already_written")"), std::string::npos) << again_out;

  // Without `no_reboot` the flow goes on to the reboot even though the address is stored already.
  // `address_before` is still the simulator's first address, as the two runs above did not move
  // it.
  SetIpArgs apply{.target = target, .yes = true};
  auto [applied, applied_out] = run_flow(run_device_set_ip_to(
      d->selection, apply, {{127, 0, 0, 1}, new_port}, d->outcome, d->environment));
  EXPECT_EQ(applied, 0u) << applied_out;
  EXPECT_NE(applied_out.find(R"("status":"ok","address_before":")" + d->sim.address +
                             R"(","address_after":")" + target + "\""),
            std::string::npos)
      << applied_out;
  // It answers at the new port now (the wait itself accepted it anywhere).
  const AddressProbeOutcome there =
      probe_address(sdk::SdkManager::global(), target, std::chrono::seconds(3));
  EXPECT_EQ(there.kind, AddressProbeOutcome::Kind::Reachable);
  // The serial number proves that the answer at the new port comes from this hand and not from
  // some other listener.
  EXPECT_EQ(there.serial_number, "ZH2K000000000013");
}

// The simulator is told where to reappear after the reboot. In both cases the write itself
// succeeds and the failure shows up only in the wait.
TEST(DeviceOpLoopback, BackAtTheOldAddressOrNotAtAll) {
  const struct {
    const char* reboot_to;
    std::string message_start;
  } cases[] = {{"old", "came back at its previous address"},
               {"never", "did not come back in time; last seen: "}};
  for (const auto& c : cases) {
    auto d = start("glove", "ZG1K000000000010", "ovix device set-ip", {"--reboot-to", c.reboot_to});
    ASSERT_TRUE(d);
    // Longer than the 2.1 s reboot, so "old" has time to reappear, and short enough that "never"
    // does not take the full 8 s.
    d->environment.wait_limit = milliseconds(4000);
    const std::uint16_t new_port = free_udp_port();
    SetIpArgs args{.target = "127.0.0.1:" + std::to_string(new_port), .yes = true};
    auto [code, out] = run_flow(run_device_set_ip_to(d->selection, args, {{127, 0, 0, 1}, new_port},
                                                     d->outcome, d->environment));
    EXPECT_EQ(code, 1u) << c.reboot_to << out;
    EXPECT_NE(out.find(R"("status":"failed")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("reason":"not_back")"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("ZG1K000000000010 ") + c.message_start), std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("hint":"ovix device list --sn ZG1K000000000010")"), std::string::npos)
        << out;
    // The context must record the same reason as the printed line.
    EXPECT_EQ(d->outcome.recorded_error_code(), CliErrorCode::NotBack);
  }
}

/// Standard input from a pseudo-terminal (so that the command may prompt) with `typed` waiting
/// in it; the old standard input comes back at the end.
class TerminalInput {
 public:
  // Text written to the master side arrives at the slave side as if typed, and the slave replaces
  // standard input. The text waits there until the command reads it, so it can be written before
  // the prompt appears. If no terminal can be opened, standard input stays as it was and `ok()` is
  // false.
  explicit TerminalInput(const std::string& typed) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(slave_, STDIN_FILENO);
    (void)!::write(master_, typed.data(), typed.size());
  }
  // Puts the saved standard input back first, then closes both ends of the terminal.
  ~TerminalInput() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return saved_ >= 0; }

 private:
  // -1 marks a descriptor that was not opened, which the destructor leaves alone.
  int master_ = -1, slave_ = -1, saved_ = -1;
};

// A hand whose every answer takes 250 ms: the probe's session is connected only once its 2 s
// are spent, and no joint is read. The time-out says so, not that the hand reported its joints
// offline.
TEST(DeviceOpLoopback, ASlowHandNotBackSaysNoJointWasRead) {
  auto d = start("hand2", "ZH2K000000000014", "ovix device reboot", {"--reply-delay-ms", "250"});
  ASSERT_TRUE(d);
  // With 250 ms per answer the 150 ms set by `start` would run out before the first reply, and the
  // hand would not be found at all.
  d->selection.where.udp_timeout = milliseconds(1000);  // its DISCOVER answers come late too
  d->environment.wait_limit = milliseconds(7000);
  auto [code, out] =
      run_flow(run_device_reboot(d->selection, {.yes = true}, d->outcome, d->environment));
  EXPECT_EQ(code, 1u) << out;
  EXPECT_NE(out.find(R"("reason":"not_back")"), std::string::npos) << out;
  EXPECT_NE(out.find("ZH2K000000000014 did not come back in time; last seen: answers the session "
                     "request at " +
                     d->sim.address + " but no joint was read"),
            std::string::npos)
      << out;
  // The wording for joints that are partly online must not appear, since no joint state is known.
  EXPECT_EQ(out.find("joints online"), std::string::npos) << out;
}

TEST(DeviceOpLoopback, ThePromptProceedsOnYesAndCancelsOtherwise) {
  auto d = start("glove", "ZG1K000000000012", "ovix device reboot");
  ASSERT_TRUE(d);
  // The one mode in these tests that prompts: a missing `yes` leads to a question here, not to an
  // error.
  d->selection.mode = OutputMode::Human;
  const struct {
    std::string typed;
    std::string report_tail;
  } cases[] = {{"\n", "  cancelled\n"}, {"nope\n", "  cancelled\n"}, {"Y \n", "  ok  ("}};
  // An empty line counts as no, and so does any word that is not a yes; "Y " shows that case and
  // trailing blanks do not matter. A cancelled run leaves the device up, so one simulator serves
  // all three rows.
  for (const auto& c : cases) {
    TerminalInput input(c.typed);
    ASSERT_TRUE(input.ok());
    std::string screen;
    StreamCapture capture(Stream::Stderr, screen, true, false, 100);
    auto [code, out] =
        run_flow(run_device_reboot(d->selection, {.yes = false}, d->outcome, d->environment));
    // Cancelling is a choice, not a failure, so the exit code is 0 in all three rows.
    EXPECT_EQ(code, 0u) << c.typed << out << screen;
    // The report goes to standard output, while the prompt and the preconditions go to standard
    // error.
    EXPECT_TRUE(out.starts_with("\nZG1K000000000012  " + d->sim.address + c.report_tail))
        << c.typed << out;
    EXPECT_NE(screen.find("reboot device:\n  ZG1K000000000012 (" + d->sim.address + ")\n\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("device will disconnect and reboot"), std::string::npos) << screen;
    EXPECT_NE(screen.find("proceed? [y/N] "), std::string::npos) << screen;
  }
}

TEST(DeviceOpLoopback, UnknownDeviceAndUnreachableSubnet) {
  auto d = start("glove", "ZG1K000000000011", "ovix device reboot");
  ASSERT_TRUE(d);
  // The simulator still answers the scan, but under another serial number, so the flow ends with
  // "not found" and exit code 4.
  d->selection.target.sn = {"ZG1K000000009999"};
  auto [code, out] =
      run_flow(run_device_reboot(d->selection, {.yes = true}, d->outcome, d->environment));
  EXPECT_EQ(code, 4u);
  EXPECT_NE(out.find(R"("message":"device ZG1K000000009999 not found")"), std::string::npos) << out;

  d->selection.target.sn = {"ZG1K000000000011"};
  d->environment.interfaces = std::vector<HostInterface>{{"eth9", {{{10, 9, 9, 1}, 24}}}};
  auto [route, route_out] =
      run_flow(run_device_reboot(d->selection, {.yes = true}, d->outcome, d->environment));
  EXPECT_EQ(route, 4u) << route_out;
  EXPECT_NE(route_out.find("cannot send commands to ZG1K000000000011 (" + d->sim.address +
                           "): host is not on subnet 127.0.0.x"),
            std::string::npos)
      << route_out;
  // In the raw string `\n` is a backslash and an n, as the line break appears in the JSON output.
  // The suggested host number is 102, the first candidate.
  EXPECT_NE(
      route_out.find(
          R"(add a 127.0.0.x IP via OS Network Settings, or run:\n  sudo ip addr add 127.0.0.102/24 dev <interface>)"),
      std::string::npos)
      << route_out;
}

}  // namespace
}  // namespace ovix::cli
