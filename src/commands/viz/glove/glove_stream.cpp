/*
 * Streams a glove's topics into a scene. Opening yields a full set of subscriptions, none when
 * told to stop, or an error. After that, the run loop drains each live topic to its newest message
 * on a tick, converts it into an item and merges that into the shared stream state. The scene is
 * logged only when a merge stored an update, while the page status is worked out on each tick. A
 * slot's index means the same topic in the names, the state arrays and the drain switch, so they
 * have to change together.
 */
#include "commands/viz/glove/glove_stream.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <utility>

#include "commands/viz/glove/glove_frames.hpp"
#include "commands/viz/hand/hand_stream.hpp"
#include "commands/viz/run/page_status.hpp"
#include "commands/viz/run/update_ticker.hpp"
#include "commands/viz/run/viz_report.hpp"
#include "output/cli_error.hpp"
#include "output/diagnostics.hpp"
#include "output/stream.hpp"

namespace ovix::cli::viz {
namespace {

constexpr std::array<std::string_view, 6> kSlotNames{
    "static hand transforms", "hand transforms",     "EMF poses",
    "hand skeleton",          "tactile point cloud", "tactile data"};

// A drained result as the slot's update, an invalid frame or the stream's end. `convert`
// takes the message over when `kTakeOver`, and else only reads it.
template <bool kTakeOver, class T, class Convert>
GloveItem item_of(Result<T, sdk::SdkError>& kept, std::size_t slot, const std::string& device,
                  const Convert& convert) {
  if (!kept) {
    const sdk::SdkError& e = kept.error();
    const std::string text =
        fmt::format("{} stream failed for {}: {}", kSlotNames[slot], device, e.message());
    // A message that does not decode spoils only itself, so the topic stays in use; any other
    // error counts as the end of the stream.
    const bool invalid = e.kind() == sdk::SdkError::Kind::DeserializeError;
    return GloveItem{invalid ? GloveItem::Kind::Invalid : GloveItem::Kind::Ended, std::nullopt,
                     text};
  }
  Result<GloveSceneUpdate, std::string> converted = [&] {
    // Decided at compile time. Moving the message out avoids a copy, while the reading path must
    // leave `kept` intact because its storage is used again for the next message.
    if constexpr (kTakeOver) {
      return convert(std::move(*kept));
    } else {
      return convert(std::as_const(*kept));
    }
  }();
  if (!converted) return GloveItem{GloveItem::Kind::Invalid, std::nullopt, converted.error()};
  return GloveItem{GloveItem::Kind::Update, std::move(*converted), {}};
}

// The newest item of a slot whose update takes the message over.
template <class T, class Convert>
std::optional<GloveItem> drained(std::optional<sdk::Subscription<T>>& sub, std::size_t slot,
                                 const std::string& device, const Convert& convert) {
  // A topic without a subscription looks the same to the caller as one with nothing pending.
  if (!sub) return std::nullopt;
  auto kept = drain_to_newest(*sub);
  if (!kept) return std::nullopt;
  return item_of<true>(*kept, slot, device, convert);
}

// The newest item of a slot whose update only reads the message, drained into `kept`: each
// message decodes into the storage of the one before.
template <class T, class Convert>
std::optional<GloveItem> drained_into(std::optional<sdk::Subscription<T>>& sub,
                                      Result<T, sdk::SdkError>& kept, std::size_t slot,
                                      const std::string& device, const Convert& convert) {
  if (!sub || !drain_to_newest(*sub, kept)) return std::nullopt;
  return item_of<false>(kept, slot, device, convert);
}

std::string invalid_context(std::size_t slot, const std::string& device, const std::string& error) {
  return fmt::format("invalid {} frame from {}: {}", kSlotNames[slot], device, error);
}

}  // namespace

// `at` throws `std::out_of_range` for a slot of 6 or more.
std::string_view glove_slot_name(std::size_t slot) { return kSlotNames.at(slot); }

void GloveSubscriptions::release_all() {
  tf.reset();
  tf_static.reset();
  emf_poses.reset();
  hand_skeleton.reset();
  tactile_point_cloud.reset();
  tactile.reset();
  tactile_zones.reset();
  imu_palm.reset();
}

namespace {

using OpenedGloveSubscriptions = Result<std::optional<GloveSubscriptions>, sdk::SdkError>;

/// Subscribes `path` into `slot` unless the run was told to stop; false, with `out` set to how
/// the opening ends, when it ends here.
template <class T>
bool subscribe_unless_stopped(const sdk::OvixDevice& device, const char* path,
                              std::optional<sdk::Subscription<T>>& slot,
                              const std::function<bool()>& stopped, OpenedGloveSubscriptions& out) {
  if (stopped()) {
    out = OpenedGloveSubscriptions(std::nullopt);
    return false;
  }
  auto sub = device.subscribe<T>(path);
  if (!sub) {
    out = OpenedGloveSubscriptions(fail(std::move(sub.error())));
    return false;
  }
  // Assigned only on success, so a failed topic leaves `slot` empty and the reason in `out`.
  slot = std::move(*sub);
  return true;
}

}  // namespace

OpenedGloveSubscriptions open_glove_subscriptions(const sdk::OvixDevice& device,
                                                  const std::function<bool()>& stopped) {
  GloveSubscriptions s;  // on an early end, `s` releases what it holds as it goes
  OpenedGloveSubscriptions out(std::nullopt);
  // Works for each message type because the type is deduced from the slot passed in.
  const auto take = [&](auto& slot, const char* path) {
    return subscribe_unless_stopped(device, path, slot, stopped, out);
  };
  // `&&` runs these from left to right and stops at the first false, so no later topic is
  // subscribed and `out` keeps what that call stored. Only when the whole chain succeeds is `s`
  // moved into the result.
  if (take(s.tf, "tf") && take(s.tf_static, "tf_static") && take(s.emf_poses, "emf_poses") &&
      take(s.hand_skeleton, "hand_skeleton") &&
      take(s.tactile_point_cloud, "tactile_point_cloud") && take(s.tactile, "tactile")) {
    out = OpenedGloveSubscriptions(std::move(s));
  }
  return out;
}

std::optional<GloveItem> drain_glove_topic(GloveStreamState& state, std::size_t slot) {
  const std::string& d = state.device_name;
  auto transforms = [&](bool is_static) {
    // `is_static` is captured by copy because it is a parameter of the outer lambda and is gone by
    // the time this inner one runs. The rest is captured by reference, which holds since the
    // converter is used before `drain_glove_topic` returns.
    return [&, is_static, slot](core::FrameTransforms m) -> Result<GloveSceneUpdate, std::string> {
      auto ok = validate_frame_transforms(std::move(m));
      if (!ok) return fail(invalid_context(slot, d, ok.error()));
      if (is_static) return GloveSceneUpdate(StaticTransformsUpdate{std::move(*ok)});
      return GloveSceneUpdate(TransformsUpdate{std::move(*ok)});
    };
  };
  switch (slot) {
    case 0:
      return drained(state.subs.tf_static, slot, d, transforms(true));
    case 1:
      return drained(state.subs.tf, slot, d, transforms(false));
    case 2:
      return drained(state.subs.emf_poses, slot, d,
                     [](core::EmfPoseArray m) -> Result<GloveSceneUpdate, std::string> {
                       if (m.poses.empty()) return fail(std::string("EMF pose frame is empty"));
                       return GloveSceneUpdate(std::move(m));
                     });
    case 3:
      return drained(state.subs.hand_skeleton, slot, d,
                     [&](core::HandSkeleton m) -> Result<GloveSceneUpdate, std::string> {
                       auto ok = validate_hand_skeleton(std::move(m));
                       if (!ok) return fail(invalid_context(3, d, ok.error()));
                       return GloveSceneUpdate(std::move(*ok));
                     });
    case 4:
      // The converter takes the cloud by const reference: the points are copied out of it, and its
      // buffer stays in `state.cloud_received` for the next drain.
      return drained_into(state.subs.tactile_point_cloud, state.cloud_received, slot, d,
                          [&](const core::PointCloud& m) -> Result<GloveSceneUpdate, std::string> {
                            auto ok = decode_tactile_point_cloud(m);
                            if (!ok) return fail(invalid_context(4, d, ok.error()));
                            return GloveSceneUpdate(std::move(*ok));
                          });
    case 5:
      return drained(state.subs.tactile, slot, d,
                     [&](core::TactileFrame m) -> Result<GloveSceneUpdate, std::string> {
                       auto ok = validate_tactile_matrix(std::move(m));
                       if (!ok) return fail(invalid_context(5, d, ok.error()));
                       return GloveSceneUpdate(std::move(*ok));
                     });
    // An unknown slot gives no item, the same as an idle topic.
    default:
      return std::nullopt;
  }
}

void merge_glove_item(GloveStreamState& state, std::size_t slot, GloveItem item,
                      LiveClock::time_point now) {
  switch (item.kind) {
    case GloveItem::Kind::Update:
      state.slots[slot] = std::move(item.update);
      state.changed = true;
      // Forgetting the last problem lets the same text be printed again if it returns after a good
      // frame.
      state.last_problem[slot].reset();
      state.live[slot].set_live(now);
      // Only EMF poses (slot 2) or a hand skeleton (slot 3) count as the first frame; transforms
      // and tactile data alone do not lift the startup deadline. Once true, it stays true.
      state.first_frame_seen =
          state.first_frame_seen || state.slots[2].has_value() || state.slots[3].has_value();
      return;
    case GloveItem::Kind::Invalid:
      // A bad stream can repeat the same error on each tick, so the terminal gets a text only when
      // it differs from the slot's last one. The slot keeps its last good update, and `changed` is
      // left alone.
      if (state.last_problem[slot] != item.text) {
        print_warning(fmt::format("{} stream frame invalid: {}", kSlotNames[slot], item.text));
        state.last_problem[slot] = item.text;
      }
      state.live[slot].set_problem(
          fmt::format("{} stream frame invalid: {}", kSlotNames[slot], item.text));
      return;
    case GloveItem::Kind::Ended: {
      // The run loop skips this slot from now on, while its last update stays in `slots`.
      state.alive[slot] = false;
      if (state.last_problem[slot] != item.text) {
        print_warning(fmt::format("{} stream ended: {}", kSlotNames[slot], item.text));
        state.last_problem[slot] = item.text;
      }
      state.live[slot].set_problem(fmt::format("{} stream ended: {}", kSlotNames[slot], item.text));
      bool any = false;
      for (bool a : state.alive) any = any || a;
      // Set once, when the last live slot ends. The loop is not stopped here: the last picture
      // stays up until the run is interrupted.
      if (!any && !state.end_reason) {
        state.end_reason = "all Ovix Glove data streams ended";
        print_warning(
            fmt::format("{}; the Viewer is frozen. Press Ctrl+C to stop.", *state.end_reason));
      }
      return;
    }
  }
}

void check_glove_staleness(GloveStreamState& state, LiveClock::time_point now,
                           std::chrono::nanoseconds stale_after) {
  for (std::size_t slot = 1; slot < state.live.size(); ++slot) {
    LiveState& live = state.live[slot];
    // Only a live slot can turn stale here, so a waiting slot or one with a reported problem keeps
    // its own text. The next good frame makes it live again through `set_live`.
    if (live.kind == LiveState::Kind::Live && now - live.last_frame > stale_after)
      live.set_problem(fmt::format("{}: {}", kSlotNames[slot], staleness_text(stale_after)));
  }
}

// Loops until the ticker reports an end, logging fails or the startup deadline passes without a
// first frame. `state` and `scene` are held by reference across suspensions, so they must outlive
// the coroutine.
asio::awaitable<std::optional<CommandFailure>> run_glove_stream(GloveStreamState& state,
                                                                GloveScene& scene,
                                                                GloveStreamTiming timing,
                                                                sdk::InterruptSource& interrupt) {
  const auto executor = co_await asio::this_coro::executor;
  UpdateTicker ticker(executor, timing.period,
                      LiveClock::now() + timing.period);  // one period from now
  for (auto& live : state.live) {
    // Only slots with no state yet are set to waiting, so a state given before this phase is kept.
    if (live.kind == LiveState::Kind::None) live.set_waiting();
  }
  ovix::viz::DataStatus status;
  std::optional<ovix::viz::DataStatus> sent_status;
  for (;;) {
    // Once a first frame was seen, the ticker gets no deadline and waits for a tick or an
    // interrupt.
    const std::optional<LiveClock::time_point> deadline =
        state.first_frame_seen ? std::optional<LiveClock::time_point>() : timing.deadline;
    auto woke = co_await ticker.wait(interrupt, deadline);
    if (woke.ended) {
      // An end without a failure means the user stopped the run, and the empty failure is then the
      // result.
      state.interrupted = !woke.failure;
      co_return std::move(woke.failure);
    }
    auto now = woke.now;
    // A wake can come without a tick, as for the deadline; then nothing is drained and only the
    // timeout check below runs.
    if (woke.tick) {
      for (std::size_t slot = 0; slot < 6; ++slot) {
        if (!state.alive[slot]) continue;
        if (auto item = drain_glove_topic(state, slot))
          merge_glove_item(state, slot, std::move(*item), now);
      }
      // Comes after the merges, so a slot that got a frame in this tick is not called stale.
      check_glove_staleness(state, now, timing.stale_after);
      if (state.changed) {
        state.changed = false;
        scene.begin_tick();
        // One changed slot logs each filled slot again, not just its own, in slot order between
        // `begin_tick` and `end_tick`.
        for (const auto& slot : state.slots) {
          if (!slot) continue;
          if (auto logged = scene.log_update(*slot); !logged) {
            co_return CommandFailure(std::move(logged.error().message))
                .context(std::string(kUpdateContext));
          }
        }
        scene.end_tick();
      }
      // Done even when no frame came, because staleness and ended streams change the status
      // without an update.
      glove_page_status(state, status);
      send_if_changed(status, sent_status,
                      [&](const ovix::viz::DataStatus& s) { scene.send_status(s); });
      // Draining and logging take time, so the clock is read again before the deadline is judged.
      now = LiveClock::now();
    }
    // Checked after the drain, so a first frame merged in this same turn still counts.
    if (auto late = startup_timeout(state.first_frame_seen, timing.deadline, now))
      co_return std::move(late);
  }
}

}  // namespace ovix::cli::viz
