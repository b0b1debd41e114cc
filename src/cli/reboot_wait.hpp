#pragma once

// The wait after `device reboot` and `device set-ip` sent the reboot: repeated scans until
// the device answers again at the expected address (with a short session and, for a hand, all
// 20 joints reporting without a stop-level fault), at most 60 seconds, interruptible.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/host_network.hpp"
#include "client/discovery/discovery.hpp"
#include "client/manager/scan.hpp"
#include "commands/common/ip_address.hpp"
#include "output/output_mode.hpp"

namespace ovix::sdk {
class SdkManager;
}

namespace ovix::cli {

using WaitClock = std::chrono::steady_clock;

/// A joint that reported a fault code.
struct JointFaultReport {
  std::uint8_t joint = 0;
  std::string name;
  std::uint16_t code = 0;
  friend bool operator==(const JointFaultReport&, const JointFaultReport&) = default;
};

/// The last thing the wait saw of the device.
struct Sighting {
  enum class Kind : unsigned char { None, AnswersDiscovery, SeenAt, JointsOnline, NoJointRead };
  Kind kind = Kind::None;
  std::string address;      ///< "IP:PORT"
  std::uint8_t online = 0;  ///< JointsOnline: the joints that reported
  std::uint8_t total = 0;   ///< JointsOnline: the hand's joints
  /// "no answer since the reboot", "answers discovery at {} but not the session request",
  /// "seen at {}", "{online}/{total} joints online" or, when the session answered but its probe
  /// read no joint report (its time ran out first, or the hand's stream did not open), "answers
  /// the session request at {} but no joint was read".
  std::string text() const;
  friend bool operator==(const Sighting&, const Sighting&) = default;
};

/// How the wait ended.
struct WaitOutcome {
  enum class Kind : unsigned char { Back, BackAtPrevious, StopFault, NotBack, Interrupted };
  Kind kind = Kind::NotBack;
  std::chrono::milliseconds elapsed{0};    ///< Back: from the reboot request
  bool broadcast_only = false;             ///< Back: seen by broadcast only (no session tried)
  std::string address;                     ///< Back and BackAtPrevious: where
  std::vector<JointFaultReport> warnings;  ///< Back: the joints with warning-level codes
  JointFaultReport fault;                  ///< StopFault
  Sighting last;                           ///< NotBack
};

/// One device of a wait round's scan.
struct WaitEntry {
  std::string address;  ///< "IP:PORT"
  Ipv4 ip{};
  std::optional<Ipv4> host_address;  ///< the host address the device answered through
  std::optional<std::string> firmware_version;
};

/// What the session probe of a round found.
struct WaitProbe {
  /// JointsPartlyOnline: the session answered and the hand's joint reports were read, but not
  /// every joint reported within the budget. NoJointRead: the session answered, but no joint
  /// report was read (the budget ended first, or the stream did not open).
  enum class Kind : unsigned char {
    Answered,
    StopFault,
    DifferentAddress,
    Failed,
    JointsPartlyOnline,
    NoJointRead
  };
  Kind kind = Kind::Failed;
  std::vector<JointFaultReport> warnings;
  JointFaultReport fault;
  std::uint8_t online = 0;  ///< JointsPartlyOnline
  std::uint8_t total = 0;   ///< JointsPartlyOnline
};

/// What the wait is given.
struct WaitInputs {
  std::string serial;
  bool glove = false;
  DeviceAddress expected;
  std::optional<DeviceAddress> previous;  ///< only when it differs from `expected`
  bool accept_anywhere = false;
  std::vector<HostInterface> interfaces;
  WaitClock::time_point reboot_sent = WaitClock::now();
  std::chrono::milliseconds limit{60000};

  /// One scan round: the entries of this serial number (failed scans give none).
  std::function<std::vector<WaitEntry>()> scan;
  /// The session probe of an entry with a budget.
  std::function<WaitProbe(const WaitEntry&, std::chrono::milliseconds budget)> probe;
  /// Called when the wait is given up with a round under way (Ctrl+C): ends at once what the
  /// round holds on the device (the probe's session); the round runs on by itself.
  std::function<void()> give_up;
};

/// The rounds of the wait, on the calling thread, until an outcome; `stop` ends it with the
/// interrupted outcome (seen within 50 ms while sleeping).
WaitOutcome wait_until_back(const WaitInputs& inputs, const std::atomic<bool>& stop);

/// Sleeps `duration` in slices of at most 50 ms; true when `stop` was set (early end).
bool wait_or_interrupted(const std::atomic<bool>& stop, std::chrono::milliseconds duration);

/// The joints' fault codes of the reports seen so far: `seen` marks the 20 joints (ids 1-4,
/// 6-9, 11-14, 16-19, 21-24); each joint counts once. A stop-level or unknown code is returned
/// as the fault; warnings are appended.
struct JointCheck {
  bool seen[20] = {};
  unsigned count = 0;
  std::vector<JointFaultReport> warnings;
  std::optional<JointFaultReport> fault;
  /// Takes one joint's report (other ids are ignored).
  void add(std::uint8_t nid, std::uint16_t code);
  bool complete() const { return count == 20; }
};

/// The joint index 4 x finger + joint of a node id, or none.
std::optional<unsigned> joint_index_from_nid(unsigned nid);

/// The entries of `serial` in a scan, for the wait.
std::vector<WaitEntry> wait_entries(const std::vector<client::ScannedDevice>& scanned,
                                    const std::string& serial);

/// The session probe through the SDK manager: a session named "cli_wait_{serial}" at the
/// entry's address, the serial and reported address checked, then for a hand the realtime
/// stream read until every joint reported (or the budget ends).
WaitProbe probe_for_wait(sdk::SdkManager& manager, const WaitEntry& entry,
                         const std::string& serial, bool glove, std::chrono::milliseconds budget);

/// Inputs that scan through `manager` (where `where` says) and probe through it.
void use_sdk_for_wait(WaitInputs& inputs, sdk::SdkManager& manager, client::DiscoveryOptions where);

/// The wait with its spinner ("waiting for {} at {}...", then "{} {}s / {}s" every second)
/// and a Ctrl+C listener; the rounds run on a thread of their own. Ctrl+C ends the wait at once
/// with the interrupted outcome: the round under way is not waited for (`give_up` is called,
/// and the round's result is dropped).
asio::awaitable<WaitOutcome> wait_for_device(WaitInputs inputs, OutputMode mode);

}  // namespace ovix::cli
