/*
 * Runs the address change against an in-memory device that can fail chosen writes or read back
 * something other than what was written. The write tests compare the exact list of SET calls as
 * well as the result, because the order of writes and the extent of a restore are part of the
 * behaviour. The other tests fix the error classes, the parsing of saved values and the exact
 * message texts. Each device is built inside its test, so no state passes from one test to
 * another.
 */
#include "commands/device/address_change.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/json/write.hpp"

namespace ovix::cli {
namespace {

/// A device's two address parameters in memory, with failures by path and call number.
class FakeParams final : public AddressParams {
 public:
  std::map<std::string, base::json::Value> values;
  /// SET failures: path -> error, for the n-th SET of that path (0 = every SET).
  std::map<std::pair<std::string, int>, ParamError> set_failures;
  std::map<std::string, ParamError> get_failures;
  /// What reads back after a SET (the device may keep something else).
  std::map<std::string, base::json::Value> read_back_override;
  // SET calls in order as "path=value", including those that fail.
  std::vector<std::string> writes;

  // A configured failure wins over an override, and an override over the stored value. A path that
  // is in none of them makes `at` throw.
  Result<base::json::Value, ParamError> get(std::string_view path) override {
    const std::string p(path);
    if (auto it = get_failures.find(p); it != get_failures.end()) return fail(it->second);
    // The override applies only once a write has been recorded, so a read before that still shows
    // the stored value.
    if (auto it = read_back_override.find(p); it != read_back_override.end() && !writes.empty()) {
      return it->second;
    }
    return values.at(p);
  }
  Result<void, ParamError> set(std::string_view path, const std::string& value_text) override {
    const std::string p(path);
    // Counted per path from 1. In a failed port change the second "ip_address" SET is the restore,
    // which is how a case can let the write pass and break only the restore.
    const int n = ++set_count_[p];
    // Recorded before the failure lookup, so an attempt that fails is visible too.
    writes.push_back(p + "=" + value_text);
    // The entry for this exact call is tried first, then the entry under 0 that covers every call.
    // A failing SET leaves the stored value untouched.
    for (const int which : {n, 0}) {
      if (auto it = set_failures.find({p, which}); it != set_failures.end())
        return fail(it->second);
    }
    // The port is stored as an unsigned number, since `read_data_port_param` refuses a string.
    if (p == "data_port") {
      values[p] = base::json::Value(static_cast<std::uint64_t>(std::stoul(value_text)));
    } else {
      values[p] = base::json::Value(value_text);
    }
    return {};
  }

 private:
  // Clearing `writes` does not reset these counts; a second change on the same object goes on from
  // 2.
  std::map<std::string, int> set_count_;
};

FakeParams device(std::string ip, std::uint64_t port) {
  FakeParams f;
  f.values["ip_address"] = base::json::Value(std::move(ip));
  f.values["data_port"] = base::json::Value(port);
  return f;
}

// A device that runs at the address it has saved, with the saved address readable.
AddressState saved_state(Ipv4 ip, std::uint16_t port) {
  return AddressState{ip, port, port, false, ip};
}

const Ipv4 kOld{10, 0, 0, 2};
const Ipv4 kNew{10, 0, 0, 9};
// One error for each class: the time-out gives kind 1, the refused access kind 0 and the internal
// error kind 2.
const ParamError kTimedOut = sdk::SdkError::operation_timeout();
const ParamError kRejected = sdk::SdkError::access_denied("data_port", "SET");
const ParamError kBroken = sdk::SdkError::internal("boom");

TEST(AddressChange, ErrorsAreClassifiedByWhatTheDeviceMayHold) {
  EXPECT_EQ(classify_write_error(kTimedOut).kind, 1);
  EXPECT_EQ(classify_write_error(ParamError(sdk::SdkError::disconnected())).kind, 1);
  EXPECT_EQ(classify_write_error(ParamError(sdk::SdkError::connection_timeout())).kind, 1);
  EXPECT_EQ(
      classify_write_error(ParamError(CliError::make(CliErrorCode::OutcomeUnknown, "x"))).kind, 1);
  EXPECT_EQ(classify_write_error(kRejected).kind, 0);
  EXPECT_EQ(classify_write_error(ParamError(sdk::SdkError::invalid_data("x"))).kind, 0);
  EXPECT_EQ(classify_write_error(kBroken).kind, 2);
  EXPECT_EQ(write_failure_text("ip_address", kTimedOut).message,
            "failed to write ip_address: Operation timeout - device not responding (the value may "
            "already be saved on the device)");
  // The 9 is no defined kind and exercises the default branch, which answers `SdkError`.
  const int kinds[] = {0, 1, 2, 3, 4, 9};
  const CliErrorCode codes[] = {CliErrorCode::WriteRejected,    CliErrorCode::OutcomeUnknown,
                                CliErrorCode::WriteFailed,      CliErrorCode::RestoreIncomplete,
                                CliErrorCode::ReadbackMismatch, CliErrorCode::SdkError};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(write_outcome_code(kinds[i]), codes[i]);
}

TEST(AddressChange, SavedValuesAreCheckedWhenRead) {
  // A prefix length and outer spaces are tolerated, but three octets or a number instead of a
  // string are refused. An empty `want` stands for a refusal.
  const struct {
    base::json::Value ip;
    std::optional<Ipv4> want;
  } ips[] = {{"192.168.1.20", Ipv4{192, 168, 1, 20}},
             {"192.168.1.20/24", Ipv4{192, 168, 1, 20}},
             {"  192.168.1.20 ", Ipv4{192, 168, 1, 20}},
             {"192.168.1", std::nullopt},
             {base::json::Value(std::uint64_t{7}), std::nullopt}};
  for (const auto& c : ips) {
    FakeParams f = device("x", 7400);
    f.values["ip_address"] = c.ip;
    auto got = read_ip_address_param(f);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message,
                "unexpected ip_address value: " + base::json::to_compact(c.ip));
    }
  }
  // The reader takes a non-const reference, which a temporary cannot bind to; dereferencing the
  // pointer supplies an lvalue that lives until the end of the expression.
  EXPECT_EQ(
      read_ip_address_param(*std::make_unique<FakeParams>(device("192.168.1", 1))).error().message,
      "unexpected ip_address value: \"192.168.1\"");
  // Too large, negative, fractional, and a string that only looks like a port: each has to be
  // quoted in the message as compact JSON.
  for (const base::json::Value& bad :
       {base::json::Value(std::uint64_t{70000}), base::json::Value(std::int64_t{-1}),
        base::json::Value(7400.5), base::json::Value("7400")}) {
    FakeParams f = device("10.0.0.2", 0);
    f.values["data_port"] = bad;
    auto got = read_data_port_param(f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "unexpected data_port value: " + base::json::to_compact(bad));
    EXPECT_EQ(got.error().kind, 2);
  }
  // The saved port 7400 and the running port 7401 differ on purpose, so swapping the two fields
  // would be noticed. Passing false stands for a device whose saved address cannot be read.
  FakeParams hand = device("10.0.0.5", 7400);
  auto state = read_saved_address(hand, false, {kOld, 7401});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->ip_not_read);
  EXPECT_EQ(state->saved_port, 7400);
  EXPECT_EQ(state->running_port, 7401);
}

TEST(AddressChange, WriteReadBackAndRestore) {
  struct Case {
    const char* name;
    std::uint16_t port;  // requested
    std::map<std::pair<std::string, int>, ParamError> set_failures;
    std::map<std::string, base::json::Value> read_back;
    std::optional<WriteFailure> failure;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"address only: data_port is never written",
       7400,
       {},
       {},
       std::nullopt,
       {"ip_address=10.0.0.9"}},
      {"address and port", 7410, {}, {}, std::nullopt, {"ip_address=10.0.0.9", "data_port=7410"}},
      {"the address write fails: nothing restored",
       7410,
       {{{"ip_address", 1}, kBroken}},
       {},
       WriteFailure{2, "failed to write ip_address: Internal error: boom"},
       {"ip_address=10.0.0.9"}},
      {"a rejected port restores only the address",
       7410,
       {{{"data_port", 1}, kRejected}},
       {},
       WriteFailure{0,
                    "failed to write data_port: Access denied for 'data_port': resource does not "
                    "support SET operation"},
       {"ip_address=10.0.0.9", "data_port=7410", "ip_address=10.0.0.2"}},
      {"a port write that timed out restores both",
       7410,
       {{{"data_port", 1}, kTimedOut}},
       {},
       WriteFailure{
           1,
           "failed to write data_port: Operation timeout - device not responding (the value "
           "may already be saved on the device)"},
       {"ip_address=10.0.0.9", "data_port=7410", "ip_address=10.0.0.2", "data_port=7400"}},
      {"a failed restore is reported after the first failure",
       7410,
       {{{"data_port", 1}, kRejected}, {{"ip_address", 2}, kBroken}},
       {},
       WriteFailure{
           3,
           "failed to write data_port: Access denied for 'data_port': resource does not support "
           "SET operation; restore failed (ip_address -> 10.0.0.2: Internal error: boom)"},
       {"ip_address=10.0.0.9", "data_port=7410", "ip_address=10.0.0.2"}},
      {"a mismatch restores the old values",
       7410,
       {},
       {{"ip_address", base::json::Value("10.0.0.7")}},
       WriteFailure{4, "read back 10.0.0.7:7410 after writing 10.0.0.9:7410"},
       {"ip_address=10.0.0.9", "data_port=7410", "ip_address=10.0.0.2", "data_port=7400"}},
      {"a mismatch whose restore fails",
       7400,
       {{{"ip_address", 2}, kBroken}},
       {{"data_port", base::json::Value(std::uint64_t{7000})}},
       WriteFailure{3,
                    "read back 10.0.0.9:7000 after writing 10.0.0.9:7400; restoring the original "
                    "values failed (ip_address: Internal error: boom)"},
       {"ip_address=10.0.0.9", "ip_address=10.0.0.2"}},
  };
  for (const Case& c : cases) {
    FakeParams f = device("10.0.0.2", 7400);
    f.set_failures = c.set_failures;
    f.read_back_override = c.read_back;
    // The state passed in matches what the fake device holds, as it would after a fresh read.
    auto got = write_address_with_readback(f, saved_state(kOld, 7400), kNew, c.port);
    if (c.failure) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // Success reports whether the port changed: true for 7410, false for 7400.
      EXPECT_EQ(*got, c.port != 7400) << c.name;
    }
    EXPECT_EQ(f.writes, c.writes) << c.name;
  }
}

TEST(AddressChange, HandWithoutAddressReadBackSucceedsOnThePortAlone) {
  FakeParams f = device("10.0.0.2", 7400);  // shows the running address whatever was written
  f.read_back_override = {{"ip_address", base::json::Value("10.0.0.2")}};
  AddressState state{kOld, 7400, 7400, true, {}};
  auto got = write_address_with_readback(f, state, kNew, 7410);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(*got);
  // Key 0 makes every port write time out, the restoring one included. A key of 1 would not match,
  // as the first change already used that call.
  f.set_failures = {{{"data_port", 0}, kTimedOut}};
  f.writes.clear();
  auto lost = write_address_with_readback(f, state, kNew, 7420);
  ASSERT_FALSE(lost);
  EXPECT_EQ(f.writes, (std::vector<std::string>{"ip_address=10.0.0.9", "data_port=7420",
                                                "ip_address=10.0.0.2", "data_port=7400"}));
}

TEST(AddressChange, ChangeKindAndTexts) {
  const AddressState glove{kOld, 7400, 7400, false, kOld};
  EXPECT_EQ(address_change_kind(glove, {kOld, 7400}), AddressChangeState::RunsAtRequest);
  EXPECT_EQ(address_change_kind(glove, {kNew, 7400}), AddressChangeState::WriteNeeded);
  // The new address is saved but the device still runs at the old one, so no further write is
  // needed.
  const AddressState written{kOld, 7400, 7400, false, kNew};
  EXPECT_EQ(address_change_kind(written, {kNew, 7400}), AddressChangeState::SavedNotRunning);
  const AddressState hand{kOld, 7400, 7410, true, {}};
  EXPECT_EQ(address_change_kind(hand, {kOld, 7410}), AddressChangeState::SavedNotRunning);
  EXPECT_EQ(address_change_kind(hand, {kNew, 7410}), AddressChangeState::WriteNeeded);

  EXPECT_EQ(set_ip_retry_command(OutputMode::Jsonl, "ZG1K1", "10.0.0.9", true, true),
            "ovix --jsonl device set-ip --sn ZG1K1 10.0.0.9 --no-reboot -y");
  EXPECT_EQ(set_ip_retry_command(OutputMode::Human, "ZG1K1", "10.0.0.9:7410", false, false),
            "ovix device set-ip --sn ZG1K1 10.0.0.9:7410");
  EXPECT_EQ(set_ip_retry_command(OutputMode::Json, "a b", "10.0.0.9", false, false),
            "ovix --json device set-ip --sn 'a b' 10.0.0.9");

  // The same call with two errors: the unknown outcome gains the note and a hint, and the
  // rejection keeps its code and has no hint.
  const CliError confirm = hand2_confirm_error(kTimedOut, "ZH2K1");
  EXPECT_EQ(confirm.reason, CliErrorCode::OutcomeUnknown);
  EXPECT_EQ(
      confirm.message,
      "failed to confirm ip_address on Zede 2: Operation timeout - device not responding; Zede 2 "
      "IP "
      "readback only shows the running address. Device status cannot confirm whether the IP was "
      "saved. Check the device before deciding whether to retry");
  EXPECT_EQ(confirm.hint, "ovix device list --sn ZH2K1");
  const CliError rejected = hand2_confirm_error(kRejected, "ZH2K1");
  EXPECT_EQ(rejected.reason, CliErrorCode::WriteRejected);
  EXPECT_EQ(rejected.hint, std::nullopt);
}

}  // namespace
}  // namespace ovix::cli
