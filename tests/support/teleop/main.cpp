// ovix-teleop-sim: a running teleoperation pair for the tests of `record teleop`. It starts a
// simulated glove and a simulated second-generation hand (ovix-sim, with their device layers),
// holds both directly through the SDK manager, whose bridges share them with the other
// processes of the host, and publishes `joint_command` to the hand at 1 kHz, each command also
// put on the shared session's key of the resource. The command stream can be paused, stopped
// or never started; the simulators' own knobs pass through.
//
//   ovix-teleop-sim --glove-sn SN --hand-sn SN
//       [--command-rate HZ]        joint commands per second (1000)
//       [--command-gap AT_MS:MS]   no command for MS from AT_MS after the first one
//       [--command-stop AT_MS]     no command from AT_MS on
//       [--no-command]             no command at all
//       [--exit-after-ms MS]       the process ends after MS (devices released)
//       [--glove-sim ARG]...       one more argument for the glove's ovix-sim
//       [--hand-sim ARG]...        one more argument for the hand's ovix-sim
//
// SIGUSR1 is passed on to both simulators (their answers come promptly from then on).
// Prints one ready line {"glove":"SN","hand":"SN","glove_address":"...","hand_address":"..."}
// once both are shared and the command stream is open, then
// {"commands":N} when it ends. SIGTERM or SIGINT end it.

#include <fmt/format.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/typed/payload_codec.hpp"
#include "client/typed/publisher.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"
#include "core/schema/types/joint_command.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string glove_sn, hand_sn;
  unsigned rate_hz = 1000;
  std::optional<std::pair<unsigned, unsigned>> gap;
  std::optional<unsigned> stop_at_ms;
  bool no_command = false;
  std::optional<unsigned> exit_after_ms;
  std::vector<std::string> glove_args, hand_args;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](const std::string& text) { return static_cast<unsigned>(std::stoul(text)); };
    std::optional<std::string> v;
    if (a == "--no-command") {
      o.no_command = true;
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (a == "--glove-sn") {
      o.glove_sn = *v;
    } else if (a == "--hand-sn") {
      o.hand_sn = *v;
    } else if (a == "--command-rate") {
      o.rate_hz = number(*v);
    } else if (a == "--command-gap") {
      const auto colon = v->find(':');
      if (colon == std::string::npos) return std::nullopt;
      o.gap = std::pair{number(v->substr(0, colon)), number(v->substr(colon + 1))};
    } else if (a == "--command-stop") {
      o.stop_at_ms = number(*v);
    } else if (a == "--exit-after-ms") {
      o.exit_after_ms = number(*v);
    } else if (a == "--glove-sim") {
      o.glove_args.push_back(*v);
    } else if (a == "--hand-sim") {
      o.hand_args.push_back(*v);
    } else {
      return std::nullopt;
    }
  }
  if (o.glove_sn.empty() || o.hand_sn.empty() || o.rate_hz == 0) return std::nullopt;
  return o;
}

/// Connects the manager to both simulators directly, under the names the tests look for;
/// false, with the error on stderr, when either fails.
bool connect_devices(ovix::sdk::SdkManager& manager, const ovix::test::SimDevice& glove,
                     const ovix::test::SimDevice& hand) {
  ovix::sdk::SdkConnectOptions direct;
  direct.auto_time_sync_interval_ms = std::nullopt;
  direct.zenoh_sharing = true;
  for (const auto& [name, address] :
       {std::pair{"teleop_glove", glove.address}, std::pair{"teleop_hand", hand.address}}) {
    auto connected = manager.connect(name, ovix::sdk::ByAddress{address}, direct);
    if (!connected) {
      std::fprintf(stderr, "ovix-teleop-sim: connect %s: %s\n", address.c_str(),
                   connected.error().message().c_str());
      return false;
    }
  }
  return true;
}

/// Where the commands go: the hand's `joint_command` over its direct connection, and the
/// shared session's key of the resource.
struct CommandOut {
  std::optional<ovix::client::Publisher<ovix::core::JointCommandFrame>> publisher;
  ovix::client::zenoh::SessionHandle session;
  std::string key;
};

/// Opens `out` for the hand `hand_sn`; false, with the error on stderr, when it cannot.
bool open_commands(ovix::sdk::SdkManager& manager, const std::string& hand_sn, CommandOut& out) {
  auto held = manager.device("teleop_hand");
  auto opened = held ? held->connection()->publisher<ovix::core::JointCommandFrame>("joint_command")
                     : ovix::Result<ovix::client::Publisher<ovix::core::JointCommandFrame>,
                                    ovix::client::ClientError>(
                           ovix::fail(ovix::client::ClientError::path_not_found("joint_command")));
  if (!opened) {
    std::fprintf(stderr, "ovix-teleop-sim: joint_command: %s\n", opened.error().message().c_str());
    return false;
  }
  out.publisher.emplace(std::move(*opened));
  auto shared = ovix::client::zenoh::get_shared_zenoh_session();
  if (!shared) {
    std::fprintf(stderr, "ovix-teleop-sim: shared session: %s\n", shared.error().message().c_str());
    return false;
  }
  out.session = *shared;
  out.key = ovix::client::zenoh::resource_key(ovix::client::zenoh::device_key_id(hand_sn),
                                              "joint_command");
  return true;
}

/// Publishes a joint command at the options' rate until `stopping`, but inside the gap and
/// after the stop; `sent` counts those that went out both ways. The first failure is told on
/// stderr.
void send_commands(const Options& options, CommandOut& out, const std::atomic<bool>& stopping,
                   std::atomic<std::uint64_t>& sent) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / options.rate_hz);
  const auto began = Clock::now();
  auto next = began;
  ovix::core::JointCommandFrame frame;
  std::uint64_t failed = 0;
  while (!stopping.load()) {
    std::this_thread::sleep_until(next);
    next += period;
    if (next + 10 * period < Clock::now()) next = Clock::now() + period;  // far behind: from now
    const auto at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    if (options.stop_at_ms && at_ms >= *options.stop_at_ms) continue;
    if (options.gap && at_ms >= options.gap->first &&
        at_ms < options.gap->first + options.gap->second) {
      continue;
    }
    frame.seq = static_cast<std::uint32_t>(sent.load());
    auto payload = ovix::client::encode_stream_payload(frame, out.publisher->encoding());
    std::optional<std::string> failure;
    if (!payload) {
      failure = payload.error().message();
    } else if (auto direct = out.publisher->publish_bytes(*payload); !direct) {
      failure = direct.error().message();
    } else if (auto put = out.session->put(
                   out.key, std::string_view(reinterpret_cast<const char*>(payload->data()),
                                             payload->size()));
               !put) {
      failure = put.error();
    }
    if (!failure) {
      sent.fetch_add(1);
    } else if (failed++ == 0) {
      std::fprintf(stderr, "ovix-teleop-sim: publish: %s\n", failure->c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception&) {
    options.reset();
  }
  if (!options) {
    std::fprintf(stderr,
                 "usage: ovix-teleop-sim --glove-sn SN --hand-sn SN [--command-rate HZ] "
                 "[--command-gap AT_MS:MS] "
                 "[--command-stop AT_MS] [--no-command] [--exit-after-ms MS] [--glove-sim ARG]... "
                 "[--hand-sim ARG]...\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t waited = stop_signals;
  sigaddset(&waited, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);  // every thread made below inherits it

  // The device layers carry what the recording needs: the glove's EMF streams and side (the
  // SDK computes its poses, skeleton and transforms from them), the hand's `joint_command`.
  std::vector<std::string> glove_args{"--sn", options->glove_sn, "--device-layer"};
  glove_args.insert(glove_args.end(), options->glove_args.begin(), options->glove_args.end());
  std::vector<std::string> hand_args{"--sn", options->hand_sn, "--device-layer"};
  hand_args.insert(hand_args.end(), options->hand_args.begin(), options->hand_args.end());
  ovix::test::SimDevice glove = ovix::test::start_sim("glove", glove_args);
  ovix::test::SimDevice hand = ovix::test::start_sim("hand2", hand_args);
  if (glove.address.empty() || hand.address.empty()) {
    std::fprintf(stderr, "ovix-teleop-sim: a simulator did not start\n");
    return 1;
  }

  ovix::sdk::SdkManager& manager = ovix::sdk::SdkManager::global();
  if (!connect_devices(manager, glove, hand)) return 1;

  // The commands go to the hand over its direct connection and, as a teleoperation that shares
  // its commands does, onto the shared session's key of the resource, where other processes
  // observe them (a bridge forwards only what the device sends, and refuses puts into it).
  CommandOut out;
  if (!options->no_command && !open_commands(manager, options->hand_sn, out)) return 1;
  std::printf(
      "{\"glove\":\"%s\",\"hand\":\"%s\",\"glove_address\":\"%s\",\"hand_address\":\"%s\"}\n",
      options->glove_sn.c_str(), options->hand_sn.c_str(), glove.address.c_str(),
      hand.address.c_str());
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread commands;
  if (out.publisher) {
    commands = std::thread([&] { send_commands(*options, out, stopping, sent); });
  }

  const auto end =
      options->exit_after_ms
          ? std::optional(Clock::now() + std::chrono::milliseconds(*options->exit_after_ms))
          : std::nullopt;
  for (;;) {
    int received = 0;
    if (end) {
      const auto left = std::max(std::chrono::nanoseconds(0), *end - Clock::now());
      const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
      received = sigtimedwait(&waited, nullptr, &wait);
    } else if (sigwait(&waited, &received) != 0) {
      received = -1;
    }
    if (received != SIGUSR1) break;  // a stop signal, the time up, or a failed wait
    glove.process->kill(SIGUSR1);
    hand.process->kill(SIGUSR1);
  }
  stopping.store(true);
  if (commands.joinable()) commands.join();
  out.publisher.reset();
  out.session.reset();
  (void)manager.disconnect("teleop_hand");
  (void)manager.disconnect("teleop_glove");
  std::printf("{\"commands\":%llu}\n", static_cast<unsigned long long>(sent.load()));
  std::fflush(stdout);
  return 0;
}
