/*
 * Checks how root selectors are accepted, refused and normalised, comparing both the error code
 * and the exact message text. The first tests call the single checks directly; later ones run
 * whole selections through `resolve_root_selection` with the records that `command_spec_for`
 * finds, so their results depend on what those records allow and require. The last test hands
 * ready-made selections to `target_kind_of_run`. Each test builds its own arguments, so the tests
 * can run in any order.
 */
#include "app/selectors.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

using std::chrono::nanoseconds;

TEST(RootSelectors, FirstRefusedSelectorIsNamed) {
  GlobalArgs g;
  g.sn = {"A"};
  g.device_type = "ovix_glove";
  g.timeout = "3";
  // 0x09 has bits 0 and 3 set, so codes 0 (--sn) and 3 (--address) are accepted. The codes given
  // are 0, 2 and 4: 0 passes, 2 is the first without its bit, and --type is named although
  // --timeout would be refused too.
  const auto refused = check_accepted_root_options(0x09, given_selectors(g));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, CliErrorCode::OptionNotAccepted);
  EXPECT_EQ(refused->message, "this command does not accept --type");
  // With nothing given there is nothing to refuse, even for a command that accepts no selector.
  EXPECT_FALSE(check_accepted_root_options(0x00, given_selectors(GlobalArgs{})));
  // 0x1F sets the five low bits, one for each code from 0 to 4.
  EXPECT_FALSE(check_accepted_root_options(0x1F, given_selectors(g)));
}

TEST(RootSelectors, RepeatsInTheRawArguments) {
  const TargetPolicy one{TargetPolicy::Kind::One, 0};
  // One --sn is a separate word and the other has the "=" form, so both spellings must count
  // towards the same option.
  const auto sn = check_selector_repeats({"ovix", "--sn", "A", "get", "--sn=B", "p"}, one);
  ASSERT_TRUE(sn);
  EXPECT_EQ(sn->reason, CliErrorCode::ConflictingOptions);
  EXPECT_EQ(sn->message, "--sn can only be given once for this command");
  // --timeout comes first on the line and is repeated too, yet --type is reported: the fixed order
  // of the check decides, not the position in the arguments.
  const auto type = check_selector_repeats(
      {"ovix", "--timeout", "1", "--type", "a", "--timeout=2", "--type", "b"}, one);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->message, "--type can only be given once");
  // The words after "--" are not options, so the second "--sn" is no repeat.
  EXPECT_FALSE(check_selector_repeats({"ovix", "--sn", "A", "get", "--", "--sn"}, one));
  // This policy lets the repeat pass here; how many serial numbers are too many is left to
  // `resolve_root_selection`.
  EXPECT_FALSE(
      check_selector_repeats({"ovix", "--sn", "A", "--sn", "B"}, {TargetPolicy::Kind::AtMost, 2}));
}

TEST(RootSelectors, TimeoutValues) {
  struct Ok {
    std::string text;
    nanoseconds value;
  };
  // 86400 itself is still allowed. 4e-10 s is 0.4 ns and rounds down to 0, so a text greater than
  // zero can still yield a zero duration; 6e-10 s is 0.6 ns and rounds up to 1.
  const Ok ok[] = {
      {"5", std::chrono::seconds(5)},      {"0.25", std::chrono::milliseconds(250)},
      {"1e3", std::chrono::seconds(1000)}, {"86400", std::chrono::seconds(86400)},
      {"4e-10", nanoseconds(0)},           {"6e-10", nanoseconds(1)},
      {"1.5e-9", nanoseconds(2)},  // an exact half goes to the even neighbour
  };
  for (const Ok& c : ok) {
    auto r = parse_timeout_seconds(c.text, std::nullopt);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // The rows fall into three stages: text that is not a number as a whole (a unit or a leading
  // space is enough), then numbers that are not finite or not above 0, then the upper limit. "inf"
  // and "NaN" count as numbers, so they get the second message and not the first.
  const Bad bad[] = {
      {"abc", "invalid value 'abc' for --timeout: expected a number of seconds"},
      {"5s", "invalid value '5s' for --timeout: expected a number of seconds"},
      {" 5", "invalid value ' 5' for --timeout: expected a number of seconds"},
      {"", "invalid value '' for --timeout: expected a number of seconds"},
      {"0", "invalid value '0' for --timeout: expected a finite number greater than 0"},
      {"-1", "invalid value '-1' for --timeout: expected a finite number greater than 0"},
      {"-5", "invalid value '-5' for --timeout: expected a finite number greater than 0"},
      {"inf", "invalid value 'inf' for --timeout: expected a finite number greater than 0"},
      {"NaN", "invalid value 'NaN' for --timeout: expected a finite number greater than 0"},
      {"86400.5", "invalid value '86400.5' for --timeout: must not exceed 86400 seconds"},
  };
  for (const Bad& c : bad) {
    auto r = parse_timeout_seconds(c.text, std::nullopt);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason, CliErrorCode::InvalidValue);
    EXPECT_EQ(r.error().message, c.message);
    // The message already carries the reason, so a refused time-out comes without a hint.
    EXPECT_FALSE(r.error().hint);
  }
  // 9 is well below the general limit of 86400, so only the upper bound of 8.5 refuses it. The
  // message prints the bound 1.0 as "1".
  auto bounded = parse_timeout_seconds("9", std::pair{1.0, 8.5});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message,
            "invalid value '9' for --timeout: expected a value between 1 and 8.5");
}

TEST(RootSelectors, RecordRequirementsAndDefaultTimeout) {
  const CommandSpec* set = command_spec_for("ovix set");
  const CommandSpec* reboot = command_spec_for("ovix device reboot");
  const CommandSpec* get = command_spec_for("ovix get");
  // The two records ask for different things: `set` is content with --sn or --address, while
  // `reboot` insists on --sn and refuses the same address that `set` takes.
  auto no_target = resolve_root_selection(GlobalArgs{}, *set);
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().message,
            "this command requires an explicit target: pass --sn or --address");
  GlobalArgs address;
  address.address = "10.0.0.5:50001";
  EXPECT_TRUE(resolve_root_selection(address, *set));
  auto no_sn = resolve_root_selection(address, *reboot);
  ASSERT_FALSE(no_sn);
  EXPECT_EQ(no_sn.error().message, "this command requires --sn");
  auto defaulted = resolve_root_selection(GlobalArgs{}, *get);
  ASSERT_TRUE(defaulted);
  // No --timeout was given, so the 5 seconds come from the record of `get`.
  EXPECT_EQ(defaulted->timeout, std::chrono::seconds(5));
  GlobalArgs t;
  // A given value replaces the record's default rather than being added to it or limited by it.
  t.timeout = "0.5";
  auto given = resolve_root_selection(t, *get);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->timeout, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace ovix::cli

namespace ovix::cli {
namespace {

// One refused selection: the command path whose record applies, the selectors given, and the
// expected error.
struct SelectorCase {
  const char* record;
  GlobalArgs global;
  CliErrorCode code;
  const char* message;
};

GlobalArgs with_sn(std::vector<std::string> sn) {
  GlobalArgs g;
  g.sn = std::move(sn);
  return g;
}
// A selector passed as `nullopt` counts as not given, and `sn` stays empty, so a case holds just
// the selectors it names.
GlobalArgs with(std::optional<std::string> side, std::optional<std::string> type,
                std::optional<std::string> address = std::nullopt) {
  GlobalArgs g;
  g.handedness = std::move(side);
  g.device_type = std::move(type);
  g.address = std::move(address);
  return g;
}

TEST(RootSelectors, SelectorValueRefusals) {
  GlobalArgs sn_and_side = with_sn({"A"});
  sn_and_side.handedness = "left";
  const SelectorCase cases[] = {
      {"ovix get", sn_and_side, CliErrorCode::ConflictingOptions,
       "--sn, --address, and --handedness/--type cannot be used together"},
      {"ovix get", with(std::nullopt, "ovix_glove", "1.2.3.4:5"), CliErrorCode::ConflictingOptions,
       "--sn, --address, and --handedness/--type cannot be used together"},
      {"ovix get", with_sn({"  "}), CliErrorCode::InvalidValue, "--sn cannot be empty"},
      {"ovix get", with_sn({"A", "B"}), CliErrorCode::ConflictingOptions,
       "--sn can only be given once for this command"},
      {"ovix get", with(std::nullopt, std::nullopt, "zenoh://SN1"), CliErrorCode::InvalidValue,
       "invalid value 'zenoh://SN1' for --address: use --sn for synthetic zenoh://<SN> addresses; "
       "use <IP:PORT> or udp://<IP:PORT> for network endpoints"},
      {"ovix get", with(std::nullopt, std::nullopt, "tcp://1.2.3.4:5"), CliErrorCode::InvalidValue,
       "invalid value 'tcp://1.2.3.4:5' for --address: expected <IP:PORT> or udp://<IP:PORT>"},
      {"ovix get", with(std::nullopt, std::nullopt, "udp://udp://1.2.3.4:5"),
       CliErrorCode::InvalidValue,
       "invalid value 'udp://udp://1.2.3.4:5' for --address: expected <IP:PORT> or "
       "udp://<IP:PORT>"},
      {"ovix get", with(std::nullopt, std::nullopt, "[::1]:5"), CliErrorCode::InvalidValue,
       "invalid value '[::1]:5' for --address: expected IPv4 <IP:PORT> or udp://<IP:PORT>"},
      {"ovix get", with(std::nullopt, std::nullopt, "1.2.3.4"), CliErrorCode::InvalidValue,
       "invalid value '1.2.3.4' for --address: expected IPv4 <IP:PORT> or udp://<IP:PORT>"},
      {"ovix get", with("up", std::nullopt), CliErrorCode::InvalidValue,
       "invalid value 'up' for --handedness: expected left or right"},
      {"ovix get", with(std::nullopt, "ovix_hand"), CliErrorCode::InvalidValue,
       "invalid value 'ovix_hand' for --type: expected ovix_glove, ovix_hand_2, simulated_hand"},
      {"ovix get", with(std::nullopt, "zede"), CliErrorCode::InvalidValue,
       "invalid value 'zede' for --type: expected ovix_glove, ovix_hand_2, simulated_hand"},
      {"ovix viz", with(std::nullopt, "Simulated_Hand"), CliErrorCode::NotApplicable,
       "Simulated_Hand is not a device type this command applies to; expected ovix_hand_2, "
       "ovix_glove"},
      {"ovix calib hand-model", with(std::nullopt, "ovix_hand_2"), CliErrorCode::NotApplicable,
       "ovix_hand_2 is not a device type this command applies to; expected ovix_glove"},
  };
  for (const SelectorCase& c : cases) {
    const auto r = resolve_root_selection(c.global, *command_spec_for(c.record));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().reason, c.code) << c.message;
    // Scripts and people both see this text, so the whole message is compared and not just a part
    // of it.
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(RootSelectors, AcceptedSelectorsAreNormalised) {
  const CommandSpec& get = *command_spec_for("ovix get");
  for (const auto& [given, canonical] : {std::pair{"udp://10.0.0.5:050001", "10.0.0.5:50001"},
                                         std::pair{"10.0.0.5:7400", "10.0.0.5:7400"}}) {
    const auto by_address = resolve_root_selection(with(std::nullopt, std::nullopt, given), get);
    ASSERT_TRUE(by_address) << given;
    EXPECT_EQ(by_address->address, canonical);
  }

  // Side and type belong to the same group, so giving both is no conflict, and both are matched in
  // any case.
  const auto by_filter = resolve_root_selection(with("RIGHT", "OVIX_Hand_2"), get);
  ASSERT_TRUE(by_filter);
  EXPECT_EQ(by_filter->handedness, HandSide::Right);
  EXPECT_EQ(by_filter->device_type, kOvixHand2);

  // Spaces and tabs around a serial number are removed before it is stored, so later comparisons
  // see only "SN1".
  const auto trimmed = resolve_root_selection(with_sn({" SN1\t"}), get);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->sn, std::vector<std::string>{"SN1"});

  // A command without --timeout has no time-out at all.
  const auto upgrade = resolve_root_selection(GlobalArgs{}, *command_spec_for("ovix upgrade"));
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->timeout, std::nullopt);
}

}  // namespace
}  // namespace ovix::cli

namespace ovix::cli {
namespace {

TEST(RootSelectors, TargetKindOfRun) {
  const CommandSpec* get = command_spec_for("ovix get");
  const CommandSpec* list = command_spec_for("ovix device list");
  const CommandSpec* user = command_spec_for("ovix user list");
  TargetSelection none;
  TargetSelection sn;
  sn.sn = {"SN1"};
  TargetSelection address;
  address.address = "1.2.3.4:5";
  // Both the side and the type are set, to show that the side decides the reported kind.
  TargetSelection side;
  side.handedness = HandSide::Left;
  side.device_type = kOvixGlove;
  TargetSelection type;
  type.device_type = kOvixGlove;
  struct Case {
    const TargetSelection* target;
    const CommandSpec* spec;
    const char* command;
    const char* kind;
  };
  // The first row has a serial number and still reports "none", because the record is looked at
  // before the selection. The two rows with an empty selection and a record differ by the command
  // word: "get" reports "auto" and "device" reports "none".
  const Case cases[] = {
      {&sn, user, "user", "none"},       {&none, nullptr, "device", "none"},
      {&address, get, "get", "address"}, {&sn, get, "get", "sn"},
      {&side, get, "get", "handedness"}, {&type, get, "get", "type"},
      {&none, get, "get", "auto"},       {&none, list, "device", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_kind_of_run(*c.target, c.spec, c.command), c.kind) << c.kind;
  }
}

}  // namespace
}  // namespace ovix::cli
