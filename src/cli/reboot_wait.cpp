/*
 * Waits for a rebooted device to come back, and tells how it came back or what was last seen of
 * it. wait_for_device hands the blocking work to a detached thread and stays on its executor to
 * draw the spinner and listen for Ctrl+C. The thread runs wait_until_back, which scans and probes
 * in rounds through the callbacks in WaitInputs; use_sdk_for_wait fills these from an SdkManager
 * and has to run before the wait starts. The two sides share a stop flag, a done flag and an
 * outcome under a mutex.
 */
#include "cli/reboot_wait.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "app/interrupt.hpp"
#include "base/thread_name.hpp"
#include "cli/probe.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "client/typed/stream.hpp"
#include "core/catalog/fault_codes.hpp"
#include "core/schema/types.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

/// A round (a scan, and the probe of what it found) begins every 500 ms, or at once when the one
/// before took longer.
constexpr milliseconds kRoundPeriod{500};
// Measured from the moment the reboot was sent, not from the start of the wait.
constexpr milliseconds kGoingDown{2000};
// The most one probe may take; near the end of the wait it gets less.
constexpr milliseconds kProbeBudget{2000};

std::string address_text(const DeviceAddress& a) {
  return fmt::format("{}:{}", ipv4_text(a.address), a.port);
}

/// The name of the wait's probe session of `serial`.
std::string wait_probe_name(const std::string& serial) {
  // The probe connects under this name and give_up ends the session by it, so both have to build
  // it here.
  return "cli_wait_" + probe_connection_name(serial);
}

}  // namespace

std::string Sighting::text() const {
  switch (kind) {
    case Kind::None:
      return "no answer since the reboot";
    case Kind::AnswersDiscovery:
      return fmt::format("answers discovery at {} but not the session request", address);
    case Kind::SeenAt:
      return "seen at " + address;
    case Kind::JointsOnline:
      return fmt::format("{}/{} joints online", online, total);
    case Kind::NoJointRead:
      return fmt::format("answers the session request at {} but no joint was read", address);
  }
  return "no answer since the reboot";
}

// Node ids run in five groups of five, and the fifth id of each group (5, 10, 15, 20, 25) is no
// joint. The others map to 0..19 without gaps: nid 7 gives 4 * 1 + 1 = 5, nid 24 gives 4 * 4 + 3 =
// 19. Zero is refused before nid - 1 could wrap around.
std::optional<unsigned> joint_index_from_nid(unsigned nid) {
  if (nid < 1 || nid > 25 || (nid - 1) % 5 >= 4) return std::nullopt;
  return 4 * ((nid - 1) / 5) + (nid - 1) % 5;
}

// The first report of a joint is the one that counts: repeats in later frames neither raise the
// count nor change its code. The first fault found is kept, and codes after it are no longer
// looked up.
void JointCheck::add(std::uint8_t nid, std::uint16_t code) {
  const auto index = joint_index_from_nid(nid);
  if (!index || seen[*index]) return;
  seen[*index] = true;
  ++count;
  if (code == 0 || fault) return;
  const core::FaultCodeInfo* info = core::find_hand_fault_code(code);
  // A code the catalog does not know is treated as a fault, not a warning, and shown as hex: 26
  // becomes 0x001A.
  if (info == nullptr) {
    fault = JointFaultReport{nid, fmt::format("0x{:04X}", code), code};
  } else if (info->level == "Warning") {
    warnings.push_back({nid, std::string(info->name), code});
  } else {
    fault = JointFaultReport{nid, std::string(info->name), code};
  }
}

// Returns true when stopped and false when the time ran out. Sleeping in slices of at most 50 ms
// bounds how late a stop is noticed; a zero duration just tests the flag.
bool wait_or_interrupted(const std::atomic<bool>& stop, milliseconds duration) {
  const auto end = WaitClock::now() + duration;
  while (!stop.load()) {
    const auto left = end - WaitClock::now();
    if (left <= WaitClock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<WaitClock::duration>(left, milliseconds(50)));
  }
  return true;
}

// Blocks its thread until an outcome is reached. The first phase waits for the device to vanish
// from the scan or for two seconds to pass, so that a device that has not gone down yet is not
// taken for one that is back. The second scans and probes until the device answers, shows a fault,
// turns up at its previous address, or the limit or a stop ends the wait.
WaitOutcome wait_until_back(const WaitInputs& in, const std::atomic<bool>& stop) {
  const std::string expected = address_text(in.expected);
  const std::optional<std::string> previous =
      in.previous ? std::optional<std::string>(address_text(*in.previous)) : std::nullopt;
  auto elapsed = [&] { return duration_cast<milliseconds>(WaitClock::now() - in.reboot_sent); };
  Sighting last;
  // Called before and after each scan, since a scan blocks and the limit or a stop may arrive
  // meanwhile. The stop is tested first and so wins over a limit reached at the same time.
  auto ended = [&]() -> std::optional<WaitOutcome> {
    if (stop.load()) return WaitOutcome{.kind = WaitOutcome::Kind::Interrupted};
    if (elapsed() >= in.limit) return WaitOutcome{.kind = WaitOutcome::Kind::NotBack, .last = last};
    return std::nullopt;
  };
  WaitClock::time_point round_began = WaitClock::now();
  // True when `stop` came during the pause before the next round.
  auto pause = [&] {
    // A round that took 200 ms leaves a 300 ms pause; one of 700 ms gives a negative rest, raised
    // to 0.
    const auto left = duration_cast<milliseconds>(round_began + kRoundPeriod - WaitClock::now());
    return wait_or_interrupted(stop, std::max(left, milliseconds(0)));
  };
  auto round = [&]() -> std::optional<WaitEntry> {
    round_began = WaitClock::now();
    std::vector<WaitEntry> entries = in.scan ? in.scan() : std::vector<WaitEntry>{};
    for (const WaitEntry& e : entries) {
      // The expected address wins over the scan's order; without it the first entry stands for the
      // device.
      if (e.address == expected) return e;
    }
    if (entries.empty()) return std::nullopt;
    return entries.front();
  };

  // Going down: a device still listed in the first two seconds is not back yet.
  std::optional<WaitEntry> entry;
  for (;;) {
    if (auto o = ended()) return *o;
    entry = round();
    if (auto o = ended()) return *o;
    // An empty scan means the device went down. An entry found at or after two seconds is kept,
    // and the next phase works on it without scanning again.
    if (!entry || elapsed() >= kGoingDown) break;
    last = {entry->address == expected ? Sighting::Kind::AnswersDiscovery : Sighting::Kind::SeenAt,
            entry->address};
    if (pause()) return {.kind = WaitOutcome::Kind::Interrupted};
  }

  // Coming back, round after round (the round that ended the first phase is the first).
  bool first = true;
  for (;;) {
    if (!first) {
      if (pause()) return {.kind = WaitOutcome::Kind::Interrupted};
      if (auto o = ended()) return *o;
      entry = round();
      if (auto o = ended()) return *o;
    }
    first = false;
    if (!entry) {
      // The sighting describes the latest round, so an empty scan wipes what earlier rounds saw.
      last = {};
      continue;
    }
    // Unless any address will do, a device elsewhere is not probed: at its previous address the
    // wait ends, and at any other it goes on.
    if (entry->address != expected && !in.accept_anywhere) {
      if (previous && entry->address == *previous) {
        return {.kind = WaitOutcome::Kind::BackAtPrevious, .address = entry->address};
      }
      last = {Sighting::Kind::SeenAt, entry->address};
      continue;
    }
    // Decided before the probe, which needs a session with the device: here the scan's answer
    // alone counts as being back.
    if (host_cannot_reach(in.interfaces, entry->ip, entry->host_address,
                          in.glove ? "ovix_glove" : "ovix_hand_2", entry->firmware_version)) {
      return {.kind = WaitOutcome::Kind::Back,
              .elapsed = elapsed(),
              .broadcast_only = true,
              .address = entry->address};
    }
    // With 800 ms left the probe gets 800 ms, with 10 s left it gets 2 s. The lower bound matters
    // because the limit may pass between the check above and this line.
    const milliseconds left = in.limit - elapsed();
    const WaitProbe probe =
        in.probe ? in.probe(*entry, std::clamp(left, milliseconds(1), kProbeBudget)) : WaitProbe{};
    // An answer or a stopping fault ends the wait; the other results are recorded as the last
    // sighting and lead to another round.
    switch (probe.kind) {
      case WaitProbe::Kind::Answered:
        return {.kind = WaitOutcome::Kind::Back,
                .elapsed = elapsed(),
                .address = entry->address,
                .warnings = probe.warnings};
      case WaitProbe::Kind::StopFault:
        return {.kind = WaitOutcome::Kind::StopFault, .fault = probe.fault};
      case WaitProbe::Kind::DifferentAddress:
        last = {Sighting::Kind::SeenAt, entry->address};
        break;
      case WaitProbe::Kind::Failed:
        last = {Sighting::Kind::AnswersDiscovery, entry->address};
        break;
      case WaitProbe::Kind::JointsPartlyOnline:
        last = {Sighting::Kind::JointsOnline, entry->address, probe.online, probe.total};
        break;
      case WaitProbe::Kind::NoJointRead:
        last = {Sighting::Kind::NoJointRead, entry->address};
        break;
    }
  }
}

// Keeps the scan's order, which decides the entry taken when none is at the expected address.
// Entries whose address does not parse are dropped.
std::vector<WaitEntry> wait_entries(const std::vector<client::ScannedDevice>& scanned,
                                    const std::string& serial) {
  std::vector<WaitEntry> out;
  for (const client::ScannedDevice& d : scanned) {
    if (d.serial_number != serial) continue;
    std::string_view address = d.address;
    // The scheme is cut off because addresses are later compared as plain "ip:port" text.
    if (address.starts_with("udp://")) address.remove_prefix(6);
    const auto parsed = parse_device_address(address);
    if (!parsed) continue;
    WaitEntry e;
    e.address = std::string(address);
    e.ip = parsed->address;
    if (d.local_ip) e.host_address = parse_ipv4(*d.local_ip);
    if (!d.firmware_version.empty()) e.firmware_version = d.firmware_version;
    out.push_back(std::move(e));
  }
  return out;
}

// Opens a session of its own, checks that the right device answers at the scanned address, then
// reads a hand's joints until the budget is spent. Once connected, each way out has to call
// release, or the session would stay open under the probe's name.
WaitProbe probe_for_wait(sdk::SdkManager& manager, const WaitEntry& entry,
                         const std::string& serial, bool glove, milliseconds budget) {
  const auto deadline = WaitClock::now() + budget;
  SessionOptions options = exclusive_session_options();
  options.auto_time_sync_interval_ms.reset();
  // Half the budget per attempt: 2000 ms gives 1000, while 1 ms would give 0 and is raised to 1.
  // The upper bound keeps the cast within 16 bits.
  options.handshake_attempt_timeout_ms =
      static_cast<std::uint16_t>(std::clamp<long long>(budget.count() / 2, 1, 2000));
  options.handshake_retries = 1;
  const std::string name = wait_probe_name(serial);
  auto connected = manager.connect(name, sdk::ByAddress{entry.address}, sdk_options_of(options));
  if (!connected) return {};
  auto release = [&] { (void)manager.disconnect_if_current(name, connected->connection()); };
  WaitProbe out;
  const auto info = connection_info(*connected);
  std::optional<DeviceAddress> reported;
  if (info && info->ip_address)
    reported = parse_device_address(fmt::format("{}:{}", *info->ip_address, info->port));
  // Another device may have taken the address, so the serial number is compared before anything
  // else is believed.
  if (connected->serial_number() != serial || !reported) {
    release();
    return out;
  }
  if (fmt::format("{}:{}", ipv4_text(reported->address), reported->port) != entry.address) {
    release();
    out.kind = WaitProbe::Kind::DifferentAddress;
    return out;
  }
  // For a glove the session's answer is enough; no joints are read.
  if (glove) {
    release();
    out.kind = WaitProbe::Kind::Answered;
    return out;
  }
  {
    // The hand's joints report through its realtime stream (the source of its joint
    // diagnostics): node id and current fault code of every joint. A session that answered but
    // gave no frame to read says nothing of the joints: a slow hand's connect may use up the
    // whole budget before the first read.
    out.kind = WaitProbe::Kind::NoJointRead;
    auto stream = connected->connection()->subscribe<core::RealtimeStreamFrame>("realtime_stream");
    if (stream) {
      JointCheck check;
      bool read = false;
      while (WaitClock::now() < deadline) {
        auto frame = stream->try_recv();
        if (!frame) {
          const auto kind = frame.error().kind();
          // No frame yet, or some missed, is no end of the stream: the loop tries again until the
          // deadline.
          if (kind == client::ClientError::Kind::NoData ||
              kind == client::ClientError::Kind::Lagged) {
            std::this_thread::sleep_for(milliseconds(20));
            continue;
          }
          break;  // the stream ended
        }
        read = true;
        for (const core::RealtimeStreamEntry& joint : frame->joints) {
          check.add(joint.nid, joint.error_code_current);
        }
        // Tested before completeness, so a fault in the very frame that completes the set still
        // stops the wait.
        if (check.fault) {
          out.kind = WaitProbe::Kind::StopFault;
          out.fault = *check.fault;
          break;
        }
        if (check.complete()) {
          out.kind = WaitProbe::Kind::Answered;
          out.warnings = check.warnings;
          break;
        }
      }
      // The kind is unchanged when the deadline or the stream's end came before a fault or a full
      // set; frames read by then make it a partial count.
      if (out.kind == WaitProbe::Kind::NoJointRead && read) {
        out.kind = WaitProbe::Kind::JointsPartlyOnline;
        out.online = static_cast<std::uint8_t>(check.count);
        out.total = 20;
      }
    }
  }
  release();
  return out;
}

// The callbacks hold the manager by reference, so it has to outlive the wait's thread, even after
// an interruption. Serial and glove are copied because the inputs are moved into that thread
// later.
void use_sdk_for_wait(WaitInputs& inputs, sdk::SdkManager& manager,
                      client::DiscoveryOptions where) {
  const std::string serial = inputs.serial;
  const bool glove = inputs.glove;
  inputs.scan = [&manager, where, serial] {
    auto scanned = manager.scan(255, where);
    // A failed scan looks like an empty one: the device counts as not seen in that round.
    if (!scanned) return std::vector<WaitEntry>{};
    return wait_entries(*scanned, serial);
  };
  inputs.probe = [&manager, serial, glove](const WaitEntry& entry, milliseconds budget) {
    return probe_for_wait(manager, entry, serial, glove, budget);
  };
  inputs.give_up = [&manager, serial] { end_sessions_quickly(manager, {wait_probe_name(serial)}); };
}

asio::awaitable<WaitOutcome> wait_for_device(WaitInputs inputs, OutputMode mode) {
  using namespace asio::experimental::awaitable_operators;
  const std::string message =
      fmt::format("waiting for {} at {}...", inputs.serial, address_text(inputs.expected));
  ProgressBar spinner = start_spinner_with_str(mode, message);
  // Shared ownership, since the detached thread may still be in a round after the coroutine has
  // returned.
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::mutex mutex;
    WaitOutcome outcome;
  };
  auto state = std::make_shared<State>();
  // The limit and give_up are taken out here, before inputs is moved into the thread.
  const long long limit_s = inputs.limit.count() / 1000;
  const std::function<void()> give_up = inputs.give_up;
  std::thread([state, inputs = std::move(inputs)] {
    base::name_this_thread("reboot-wait");
    WaitOutcome outcome = wait_until_back(inputs, state->stop);
    {
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
    }
    // Set after the outcome is stored, so whoever sees done finds the outcome complete.
    state->done.store(true);
  }).detach();

  const auto executor = co_await asio::this_coro::executor;
  const auto started = WaitClock::now();
  // Polls the thread's flag every 50 ms without blocking the executor. It is kept in a named
  // variable because the running coroutine reaches its captures through the lambda object.
  auto until_done = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(executor);
    long long shown = -1;
    while (!state->done.load()) {
      timer.expires_after(milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
      const long long seconds =
          duration_cast<std::chrono::seconds>(WaitClock::now() - started).count();
      // The message changes once a second, not at each poll; starting from -1 lets 0 s be shown
      // too.
      if (seconds != shown) {
        shown = seconds;
        spinner.set_message(fmt::format("{} {}s / {}s", message, seconds, limit_s));
      }
    }
  };
  // On the caller's strand: the `device` command's own.
  auto won = co_await (ctrl_c_listener() || until_done());
  // Index 0 means the listener finished first, and its value tells whether Ctrl+C really came;
  // otherwise the thread is done.
  if (won.index() == 0) {
    if (std::get<0>(won)) {
      // Ctrl+C: the round under way (a scan, or a probe of up to 2 s) is not waited for; it
      // sees the stop when it ends, and its outcome is dropped.
      state->stop.store(true);
      if (give_up) give_up();
      spinner.finish_and_clear();
      co_return WaitOutcome{.kind = WaitOutcome::Kind::Interrupted};
    }
    // A listener that could not register: the wait simply goes on.
    co_await until_done();
  }
  spinner.finish_and_clear();
  std::lock_guard lock(state->mutex);
  co_return state->outcome;
}

}  // namespace ovix::cli
