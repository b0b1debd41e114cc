#include "commands/viz/run/run_viz.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "app/interrupt.hpp"
#include "app/runtime.hpp"
#include "app/test_seams.hpp"
#include "base/channel/oneshot.hpp"
#include "base/thread_name.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "commands/common/tactile_zero.hpp"
#include "commands/viz/glove/glove_stream.hpp"
#include "commands/viz/hand/hand_stream.hpp"
#include "commands/viz/model/model_load.hpp"
#include "commands/viz/run/viz_report.hpp"
#include "commands/viz/scene/settings.hpp"
#include "commands/viz/server/viewer_address.hpp"
#include "commands/viz/tactile/tactile_prep.hpp"
#include "output/diagnostics.hpp"
#include "output/stream.hpp"
#include "sdk/device/hand2/hand2_device.hpp"

namespace ovix::cli::viz {
namespace {

constexpr std::uint8_t kGloveType = 1;
constexpr std::uint8_t kHand2Type = 2;

std::string kind_name(std::uint8_t type) {
  switch (type) {
    case 1:
      return "ovix_glove";
    case 2:
      return "ovix_hand_2";
    case 3:
      return "ovix_hand";
    default:
      return "unknown";
  }
}

// One tick every 1 / rate seconds, rounded to the nearest nanosecond.
std::chrono::nanoseconds update_period(std::uint16_t rate_hz) {
  return std::chrono::nanoseconds((1'000'000'000LL + rate_hz / 2) / rate_hz);
}

ViewerOptions viewer_options(const VizArgs& args) {
  ViewerOptions options;
  options.lan = args.lan;
  if (args.bind) options.bind = parse_viewer_ip(*args.bind);
  options.open_browser = !args.no_open;
  if (const auto& open = test_seams().viz_open_url) options.web.open_url = open;
  return options;
}

std::optional<LiveClock::time_point> startup_deadline(const RunContext& context) {
  if (!context.target.timeout_given || !context.target.timeout) return std::nullopt;
  return LiveClock::now() + *context.target.timeout;
}

std::string read_glove_hand_side(const sdk::OvixDevice& device) {
  auto side = device.get<std::string>("hand_side");
  if (!side) {
    if (!interrupted())
      print_warning(fmt::format("failed to read Ovix Glove hand side: {}", side.error().message()));
    return "unknown";
  }
  std::string lower = *side;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "left" || lower == "l") return "left";
  if (lower == "right" || lower == "r") return "right";
  return "unknown";
}

// The exit code of a run's outcome: its failure, interrupted (true, recorded so) or done.
CommandResult exit_code(RunContext& context, Result<bool, CommandFailure> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  if (*outcome) {
    context.outcome->record_error_code(CliErrorCode::Interrupted);
    return 130u;
  }
  return 0u;
}

// The end of a run: the session closed, the outcome turned into an exit code.
CommandResult finish(RunContext& context, DeviceSession& session,
                     Result<bool, CommandFailure> outcome) {
  close_device_session(session);
  return exit_code(context, std::move(outcome));
}

// The end of a glove run from its subscriptions on: they are released, then the session closes,
// then the scene (`run`, once started) is flushed.
CommandResult finish_glove(RunContext& context, DeviceSession& session, GloveStreamState& state,
                           GloveSceneRun* run, Result<bool, CommandFailure> outcome) {
  state.subs.release_all();
  close_device_session(session);
  if (run != nullptr && flush_scene(*run)) print_warning(kBacklogWarning);
  return exit_code(context, std::move(outcome));
}

// The end of a start-up that the process's stop has reached, none before the stop. A stop takes
// the start-up no further, whichever step it landed in: the step it cut short ends by the stop,
// not by its own failure (a time-out of the stop's bound), and nothing of the steps after it is
// asked of the device or reported.
std::optional<Result<bool, CommandFailure>> stopped_in_startup() {
  if (!interrupted()) return std::nullopt;
  write_to(Stream::Stderr, "interrupted, disconnecting...\n");
  return Result<bool, CommandFailure>(true);
}

// A model load raced with Ctrl+C: the load's result, or none when Ctrl+C (or the listener's
// failure, `listener_error`) came first.
template <class T>
struct RacedLoad {
  std::optional<Result<T, std::string>> loaded;
  std::optional<std::error_code> listener_error;
};

// The description hosts of a load that Ctrl+C abandons: a download under way sees the
// interrupted flag within the client's poll and ends.
DescriptionHosts interruptible_hosts() {
  DescriptionHosts hosts = description_hosts_from_environment();
  hosts.cancelled = [] { return interrupted(); };
  return hosts;
}

// A thread of its own for the stream phase, whose context serves the phase's ticks alone. On
// the command's context, which two workers run, every tick woke both of them: asio hands the
// socket watch to the idle worker whenever the one watching takes a timer's completion. Made
// before the phase's Ctrl+C listener and ended after it, so the listener's cancel of a tick
// always finds the context.
class TickThread {
 public:
  TickThread()
      : guard_(context_.get_executor()), thread_([this] {
          base::name_this_thread("ovix-viz-tick");
          context_.run();
        }) {}
  ~TickThread() {
    guard_.reset();
    context_.stop();  // what the phase left queued (a late cancel) is dropped with the context
    thread_.join();
  }
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;

  /// Runs `phase` to its end on the thread; its result (or exception) comes back here.
  template <class T>
  asio::awaitable<T> run(asio::awaitable<T> phase) {
    co_return co_await asio::co_spawn(context_, std::move(phase), asio::use_awaitable);
  }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Starts `work` on the runtime's blocking pool (a thread of its own without a runtime); its
// result arrives on the returned receiver, which reports the sender closed if `work` ends
// without one.
template <class T>
base::channel::OneshotReceiver<T> start_blocking(std::function<T()> work) {
  auto [sender, receiver] = base::channel::make_oneshot<T>();
  auto run = [work = std::move(work), sender = std::move(sender)]() mutable {
    (void)sender.send(work());
  };
  if (Runtime* runtime = Runtime::current()) {
    asio::post(runtime->blocking(), std::move(run));
  } else {
    std::thread([run = std::move(run)]() mutable {
      base::name_this_thread("viz-model-load");
      run();
    }).detach();
  }
  return std::move(receiver);
}

// Runs `load` on the blocking pool beside a Ctrl+C listener. When the listener completes first,
// the load is abandoned where it is (its result, if any, is dropped). This race and those of the
// tactile zero run on the `viz` command's own strand.
template <class T>
asio::awaitable<RacedLoad<T>> load_against_ctrl_c(std::function<Result<T, std::string>()> load) {
  using namespace asio::experimental::awaitable_operators;
  auto receiver = start_blocking(std::move(load));
  sdk::InterruptSource interrupt([] { return ctrl_c_listener(); });
  interrupt.start(co_await asio::this_coro::executor);
  auto listened = interrupt.completed();
  auto received = receiver.async_recv();
  auto woke = co_await (std::move(listened) || std::move(received));
  RacedLoad<T> out;
  if (woke.index() == 0) {
    if (const auto result = interrupt.result(); result && !*result)
      out.listener_error = result->error();
    co_return out;
  }
  auto value = std::get<1>(std::move(woke));
  if (!value) {
    out.loaded.emplace(fail(std::string("the model load ended without a result")));
  } else {
    out.loaded.emplace(std::move(*value));
  }
  co_return out;
}

// The viewer model of the device with serial number `sn` for `side`, loaded by `load_model` with
// the description hosts that give up on Ctrl+C, on the blocking pool beside a Ctrl+C listener.
template <class T, class Side, class HeldSide>
asio::awaitable<RacedLoad<T>> load_model_against_ctrl_c(
    Result<T, std::string> (*load_model)(std::string_view, Side, std::uint64_t,
                                         const DescriptionHosts&),
    std::string sn, HeldSide side, std::uint64_t history_budget) {
  std::function<Result<T, std::string>()> load =
      [load_model, sn = std::move(sn), side = std::move(side), history_budget,
       hosts = interruptible_hosts()] { return load_model(sn, side, history_budget, hosts); };
  return load_against_ctrl_c(std::move(load));
}

// After a model load: its end of the run (Ctrl+C during the load, the listener's failure, or the
// load's failure), else none, the standard-model warning printed in human mode.
template <class T>
std::optional<Result<bool, CommandFailure>> model_load_end(const RunContext& context,
                                                           const RacedLoad<T>& raced) {
  if (!raced.loaded) {
    request_leave_quickly();
    if (raced.listener_error) {
      return Result<bool, CommandFailure>(fail(
          CommandFailure(raced.listener_error->message()).context("failed to listen for Ctrl+C")));
    }
    write_to(Stream::Stderr, "interrupted, disconnecting...\n");
    return Result<bool, CommandFailure>(true);
  }
  if (!*raced.loaded)
    return Result<bool, CommandFailure>(fail(sdk_error_failure(raced.loaded->error())));
  if ((*raced.loaded)->standard && context.mode == OutputMode::Human) {
    print_warning("Using a standard model for visualization.");
  }
  return std::nullopt;
}

// The zeroing step (a fully equipped hand): the zero worker on the blocking pool beside Ctrl+C.
// None: zeroed, the run goes on; else how the run ends (interrupted, or the failure).
asio::awaitable<std::optional<Result<bool, CommandFailure>>> zero_step(
    const sdk::OvixDevice& device, const VizSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  using Outcome = std::optional<Result<bool, CommandFailure>>;
  using Zeroed = Result<void, CommandFailure>;
  write_to(Stream::Stderr, "Tactile zero: keep all five fingertip surfaces unloaded.\n");
  write_to(Stream::Stderr,
           "Tactile zero: checking sensors and capturing the runtime baseline...\n");
  // The worker holds the flag and its own copy of the access, so it may outlive this step.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto poll = std::chrono::duration_cast<std::chrono::milliseconds>(
      to_duration(settings.zero_poll_interval));
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(to_duration(settings.zero_timeout));
  std::function<Zeroed()> work = [access = sdk::tactile_access(device), poll, limit, cancel] {
    return zero_fingertip_tactile(access, poll, limit, *cancel);
  };
  auto receiver = start_blocking(std::move(work));
  const auto worker_failure =
      [](base::channel::RecvResult<Zeroed> got) -> std::optional<CommandFailure> {
    if (!got)
      return CommandFailure(std::string("the zero worker ended without a result"))
          .context("tactile zero worker failed");
    if (!*got) return std::move(got->error());
    return std::nullopt;
  };
  const auto executor = co_await asio::this_coro::executor;
  sdk::InterruptSource interrupt([] { return ctrl_c_listener(); });
  interrupt.start(executor);
  auto listened = interrupt.completed();
  auto received = receiver.async_recv();
  auto woke = co_await (std::move(listened) || std::move(received));
  if (woke.index() == 1) {
    if (auto failure = worker_failure(std::get<1>(std::move(woke))))
      co_return Outcome(fail(std::move(*failure)));
    write_to(Stream::Stderr, "Tactile zero: ready.\n");
    co_return std::nullopt;
  }
  if (const auto result = interrupt.result(); result && !*result) {
    co_return Outcome(fail(CommandFailure(result->error().message())
                               .context("failed to listen for Ctrl+C during tactile zeroing")));
  }
  cancel->store(true);
  write_to(Stream::Stderr, "\ninterrupted; waiting for any in-flight tactile zero operation...\n");
  // The worker stops at its next look at the flag; each further stop signal meanwhile (one
  // that came before its wait too) is waited out.
  std::optional<base::channel::RecvResult<Zeroed>> got;
  std::uint64_t answered = 0;
  while (!got) {
    sdk::InterruptSource again([answered] { return further_stop_listener(answered); });
    again.start(executor);
    auto repeated = again.completed();
    auto ended = receiver.async_recv();
    auto next = co_await (std::move(repeated) || std::move(ended));
    if (next.index() == 1) {
      got.emplace(std::get<1>(std::move(next)));
      break;
    }
    answered = further_stops();
    if (const auto listened_again = again.result(); listened_again && !*listened_again) {
      auto waiting = receiver.async_recv();
      auto last = co_await std::move(waiting);
      got.emplace(std::move(last));
    }
  }
  if (auto failure = worker_failure(std::move(*got))) co_return Outcome(fail(std::move(*failure)));
  write_to(Stream::Stderr, "interrupted, disconnecting...\n");
  co_return Outcome(true);
}

// The LAN warning, then the run's Ctrl+C wait, started here. "Press Ctrl+C to stop." is printed
// once the wait is in place; a stop that came before it (caught and recorded from the command's
// start on) completes the wait at once, without the line.
void lan_notice_and_listen(bool lan, sdk::InterruptSource& interrupt,
                           const asio::any_io_executor& executor) {
  if (lan) print_warning("LAN access has no authentication or TLS; use a trusted network only.");
  interrupt.start(executor);
}

sdk::InterruptSource::Listener prompting_ctrl_c_listener() {
  return
      [] { return ctrl_c_listener([] { write_to(Stream::Stderr, "Press Ctrl+C to stop.\n"); }); };
}

// The tactile preparation on the blocking pool (into `out`), then the zeroing when it applies.
// None: the run goes on; else how it ends.
asio::awaitable<std::optional<Result<bool, CommandFailure>>> tactile_step(
    const sdk::OvixDevice& device, bool no_zero, const VizSettings& settings,
    TactilePreparation& out) {
  using Outcome = std::optional<Result<bool, CommandFailure>>;
  std::function<std::optional<TactilePreparation>()> prepare = [device, no_zero] {
    return prepare_hand_tactile(device, no_zero, [] { return interrupted(); });
  };
  auto prepared = start_blocking(std::move(prepare));
  auto preparing = prepared.async_recv();
  auto tactile = co_await std::move(preparing);
  if (auto stopped = stopped_in_startup()) co_return stopped;
  if (!tactile || !*tactile)
    co_return Outcome(fail(sdk_error_failure("the tactile preparation ended without a result")));
  out = std::move(**tactile);
  if (!out.zero) co_return std::nullopt;
  auto zeroing = zero_step(device, settings);
  co_return co_await std::move(zeroing);
}

// The joint stream at the update rate, or its failure kept in `reason` and warned about. Once
// the process is stopping, neither the rate request nor a report follows.
void subscribe_joint_stream(const sdk::OvixDevice& device, const VizSettings& settings,
                            HandStreamState& state, std::optional<std::string>& reason) {
  auto joints = device.subscribe<core::JointStateFrame>("joint_states");
  if (interrupted()) return;
  if (joints) {
    state.joint_sub = std::move(*joints);
    state.joint_active = true;
    state.joint.set_waiting();
    auto rate = state.joint_sub->set_rate(settings.update_rate_hz);
    if (!interrupted()) report_topic_rate("joint_states", settings.update_rate_hz, rate);
  } else {
    reason = "subscription failed: " + joints.error().message();
    print_warning(fmt::format("joint_states unavailable: {}", *reason));
    state.joint.set_unavailable(*reason);
  }
}

// The data stream of every fingertip that has a decoder, at the update rate; true when one
// was subscribed (the scene then shows tactile data). Ends, without a report, once the process
// is stopping.
bool subscribe_fingertip_streams(const sdk::OvixDevice& device, const VizSettings& settings,
                                 TactilePreparation& tactile, HandStreamState& state) {
  bool tactile_scene = false;
  for (std::size_t f = 0; f < 5; ++f) {
    if (interrupted()) return tactile_scene;
    auto& tip = state.tips[f];
    if (!tactile.decoders[f]) {
      if (tactile.unavailable[f]) tip.state.set_unavailable(*tactile.unavailable[f]);
      continue;
    }
    const std::string finger(sdk::finger_name(f));
    const std::string topic = fmt::format("fingertip/{}/data", finger);
    auto sub = device.subscribe<core::FingertipSensorData>(topic);
    if (interrupted()) return tactile_scene;
    if (!sub) {
      const std::string reason = "subscription failed: " + sub.error().message();
      print_warning(fmt::format("{} fingertip unavailable: {}", finger, reason));
      tip.state.set_unavailable(reason);
      continue;
    }
    tip.sub = std::move(*sub);
    tip.active = true;
    tip.state.set_waiting();
    state.geometry[f] = fingertip_geometry(*tactile.decoders[f]);
    tip.decoder = std::move(tactile.decoders[f]);
    tactile_scene = true;
    auto rate = tip.sub->set_rate(settings.update_rate_hz);
    if (!interrupted()) report_topic_rate(topic, settings.update_rate_hz, rate);
  }
  return tactile_scene;
}

// A finger's metadata read again and decoded (after its digest changed).
FingertipRefresh fingertip_refresh(const sdk::OvixDevice& device) {
  return [exchange = device_info_exchange(device)](
             std::size_t finger) -> Result<FingertipDecoder, std::string> {
    auto info = read_fingertip_info(exchange, static_cast<std::uint8_t>(finger));
    if (!info) return fail(std::move(info.error()));
    return build_fingertip_decoder(*info, finger);
  };
}

// The failure when no stream at all could be subscribed.
std::optional<std::string> no_hand_stream_error(const HandStreamState& state,
                                                const std::optional<std::string>& joint_reason) {
  std::array<bool, 5> tip_ok{};
  std::array<std::optional<std::string>, 5> tip_reasons;
  for (std::size_t f = 0; f < 5; ++f) {
    tip_ok[f] = state.tips[f].sub.has_value();
    tip_reasons[f] = state.tips[f].state.problem_text();
  }
  return no_stream_error(state.joint_sub.has_value(), joint_reason, tip_ok, tip_reasons);
}

// The scene, the startup report and the stream phase, until Ctrl+C or a failure ends it.
asio::awaitable<CommandResult> run_hand_scene(RunContext& context, const VizArgs& args,
                                              DeviceSession& session, const VizSettings& settings,
                                              int side, HandStreamState& state,
                                              bool tactile_scene) {
  const sdk::OvixDevice& device = session.device;
  const auto deadline = startup_deadline(context);
  auto started = start_hand_scene(device.serial_number(), viewer_options(args), settings,
                                  state.model->scene, state.geometry, tactile_scene);
  if (!started) {
    state = HandStreamState{};
    co_return finish(context, session, fail(sdk_error_failure(std::move(started.error().message))));
  }
  HandSceneRun& run = *started;
  const auto release_and_flush = [&] {
    state.joint_sub.reset();
    for (auto& tip : state.tips) tip.sub.reset();
    if (flush_scene(run, settings)) print_warning(kBacklogWarning);
  };
  if (auto stopped = stopped_in_startup()) {
    release_and_flush();
    co_return finish(context, session, std::move(*stopped));
  }
  if (!write_viz_startup_report(context.mode, {device.serial_number(), side == 0 ? "left" : "right",
                                               run.viewer->url, run.viewer->lan})) {
    release_and_flush();
    co_return finish(context, session,
                     fail(sdk_error_failure("failed to write viz startup report")));
  }
  TickThread ticks;
  sdk::InterruptSource interrupt(prompting_ctrl_c_listener());
  lan_notice_and_listen(run.viewer->lan, interrupt, co_await asio::this_coro::executor);
  HandStreamTiming timing{update_period(settings.update_rate_hz), to_duration(settings.stale_after),
                          deadline};
  std::optional<CommandFailure> error =
      co_await ticks.run(run_hand_stream(state, *run.scene, timing, interrupt));
  release_and_flush();
  co_return finish(context, session,
                   settle_stream_outcome(std::move(error), state.end_reason, state.interrupted));
}

asio::awaitable<CommandResult> run_hand(RunContext& context, const VizArgs& args,
                                        DeviceSession& session) {
  const sdk::OvixDevice& device = session.device;
  const VizSettings settings = viz_default_settings();
  auto handedness = sdk::read_handedness(device);
  if (auto stopped = stopped_in_startup()) co_return finish(context, session, std::move(*stopped));
  if (!handedness) {
    co_return finish(context, session,
                     fail(hand_error_failure(handedness.error())
                              .context("failed to read Ovix Zede 2 handedness")));
  }
  const int side = *handedness == sdk::HandSide::Left ? 0 : 1;
  TactilePreparation tactile;
  auto preparing = tactile_step(device, args.no_zero, settings, tactile);
  if (auto ended = co_await std::move(preparing))
    co_return finish(context, session, std::move(*ended));

  auto loading = load_model_against_ctrl_c(&load_viewer_hand_model, device.serial_number(), side,
                                           settings.history_budget);
  RacedLoad<LoadedHandModel> raced = co_await std::move(loading);
  if (auto ended = model_load_end(context, raced))
    co_return finish(context, session, std::move(*ended));
  auto& loaded = *raced.loaded;

  HandStreamState state;
  state.model = &loaded->model;
  std::optional<std::string> joint_reason;
  subscribe_joint_stream(device, settings, state, joint_reason);
  const bool tactile_scene = subscribe_fingertip_streams(device, settings, tactile, state);
  if (auto stopped = stopped_in_startup()) {
    state = HandStreamState{};
    co_return finish(context, session, std::move(*stopped));
  }
  state.refresh = fingertip_refresh(device);
  if (auto none = no_hand_stream_error(state, joint_reason)) {
    co_return finish(context, session, fail(sdk_error_failure(std::move(*none))));
  }
  auto running = run_hand_scene(context, args, session, settings, side, state, tactile_scene);
  co_return co_await std::move(running);
}

using GloveRates = std::array<Result<std::uint16_t, sdk::SdkError>, 4>;

// `path` subscribed into `slot`, or its failure kept in `rate` (the rate it was subscribed for).
template <class T>
void subscribe_for_rate(const sdk::OvixDevice& device, const char* path,
                        std::optional<sdk::Subscription<T>>& slot,
                        Result<std::uint16_t, sdk::SdkError>& rate) {
  auto sub = device.subscribe<T>(path);
  if (sub) {
    slot = std::move(*sub);
  } else {
    rate = fail(std::move(sub.error()));
  }
}

// The stream rates of emf_poses, tactile, tactile_zones and imu_raw/palm, the last two
// subscribed (into `subs`) for this only. Each request waits for the one before; once the
// process is stopping, no further step is taken (the rates it would have set stay failed).
GloveRates set_glove_stream_rates(const sdk::OvixDevice& device, GloveSubscriptions& subs,
                                  std::uint16_t rate) {
  GloveRates rates{fail(sdk::SdkError::stream_closed()), fail(sdk::SdkError::stream_closed()),
                   fail(sdk::SdkError::stream_closed()), fail(sdk::SdkError::stream_closed())};
  const std::function<void()> steps[] = {
      [&] { rates[0] = subs.emf_poses->set_rate(rate); },
      [&] { rates[1] = subs.tactile->set_rate(rate); },
      [&] { subscribe_for_rate(device, "tactile_zones", subs.tactile_zones, rates[2]); },
      [&] {
        if (subs.tactile_zones) rates[2] = subs.tactile_zones->set_rate(rate);
      },
      [&] { subscribe_for_rate(device, "imu_raw/palm", subs.imu_palm, rates[3]); },
      [&] {
        if (subs.imu_palm) rates[3] = subs.imu_palm->set_rate(rate);
      },
  };
  for (const auto& step : steps) {
    if (interrupted()) break;
    step();
  }
  return rates;
}

asio::awaitable<CommandResult> run_glove(RunContext& context, const VizArgs& args,
                                         DeviceSession& session) {
  const sdk::OvixDevice& device = session.device;
  const std::string side = read_glove_hand_side(device);
  if (auto stopped = stopped_in_startup()) co_return finish(context, session, std::move(*stopped));
  const VizSettings settings = viz_default_settings();
  auto loading = load_model_against_ctrl_c(&load_viewer_glove_model, device.serial_number(), side,
                                           settings.history_budget);
  RacedLoad<LoadedGloveModel> raced = co_await std::move(loading);
  if (auto ended = model_load_end(context, raced))
    co_return finish(context, session, std::move(*ended));
  auto& loaded = *raced.loaded;
  GloveStreamState state;
  state.device_name = device.serial_number();
  auto subs = open_glove_subscriptions(device, [] { return interrupted(); });
  if (auto stopped = stopped_in_startup())
    co_return finish_glove(context, session, state, nullptr, std::move(*stopped));
  if (!subs) {
    co_return finish(context, session,
                     fail(CommandFailure(std::move(subs.error()))
                              .context("failed to subscribe to Ovix Glove streams")));
  }
  state.subs = std::move(**subs);
  const std::uint16_t rate = settings.update_rate_hz;
  const GloveRates rates = set_glove_stream_rates(device, state.subs, rate);
  if (auto stopped = stopped_in_startup())
    co_return finish_glove(context, session, state, nullptr, std::move(*stopped));
  static constexpr std::string_view kRateNames[4] = {"emf_poses", "tactile", "tactile_zones",
                                                     "imu_raw/palm"};
  report_glove_stream_rates(kRateNames, rate, rates);
  const auto deadline = startup_deadline(context);
  auto started = start_glove_scene(device.serial_number(), viewer_options(args), loaded->meshes);
  if (!started) {
    co_return finish_glove(context, session, state, nullptr,
                           fail(sdk_error_failure(std::move(started.error().message))));
  }
  GloveSceneRun& run = *started;
  if (auto stopped = stopped_in_startup())
    co_return finish_glove(context, session, state, &run, std::move(*stopped));
  if (!write_viz_startup_report(
          context.mode, {device.serial_number(), loaded->side, run.viewer->url, run.viewer->lan})) {
    co_return finish_glove(context, session, state, &run,
                           fail(sdk_error_failure("failed to write viz startup report")));
  }
  TickThread ticks;
  sdk::InterruptSource interrupt(prompting_ctrl_c_listener());
  lan_notice_and_listen(run.viewer->lan, interrupt, co_await asio::this_coro::executor);
  std::optional<CommandFailure> error = co_await ticks.run(run_glove_stream(
      state, *run.scene, {update_period(rate), to_duration(settings.stale_after), deadline},
      interrupt));
  co_return finish_glove(
      context, session, state, &run,
      settle_stream_outcome(std::move(error), state.end_reason, state.interrupted));
}

}  // namespace

asio::awaitable<CommandResult> run_viz(RunContext& context, const VizArgs& args) {
  auto opened = open_session_for_target(selection_of(context), "viz");
  if (!opened) co_return fail(CommandFailure(std::move(opened.error())));
  DeviceSession& session = *opened;
  const std::uint8_t type = session.device.device_type();
  if (type == kHand2Type) {
    CommandResult result = co_await run_hand(context, args, session);
    co_return result;
  }
  if (type == kGloveType) {
    CommandResult result = co_await run_glove(context, args, session);
    co_return result;
  }
  const std::string sn = session.serial_number();
  close_device_session(session);
  co_return fail(CommandFailure(CliError::make(
      CliErrorCode::NotApplicable,
      fmt::format("{} is {}; ovix viz supports ovix_hand_2 and ovix_glove", sn, kind_name(type)))));
}

}  // namespace ovix::cli::viz
