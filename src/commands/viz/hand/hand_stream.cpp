/*
 * Runs the live phase of a hand's visualization as one coroutine loop. On each tick it drains the
 * joint stream and the five fingertip streams to their newest result and passes each to its
 * handler, which updates the shared state. It then looks for stale streams, picks a timestamp,
 * logs one combined frame to the scene and sends the page status if that changed. A handler
 * returns true only when its stream has ended; a bad frame gives a warning and leaves the stream
 * active. The loop ends on an interrupt, a failed scene update or a start-up deadline that passes
 * before the first accepted frame.
 */
#include "commands/viz/hand/hand_stream.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "commands/viz/run/page_status.hpp"
#include "commands/viz/run/update_ticker.hpp"
#include "commands/viz/run/viz_report.hpp"
#include "output/cli_error.hpp"
#include "output/diagnostics.hpp"
#include "output/stream.hpp"

namespace ovix::cli::viz {
namespace {

constexpr std::string_view kJointStream = "joint_states";

// Reads the active flags, which the handlers clear when a stream ends. The subscriptions
// themselves stay in place, so `subscribed` can still be true when this is false.
bool any_active(const HandStreamState& s) {
  if (s.joint_active) return true;
  for (const auto& t : s.tips) {
    if (t.active) return true;
  }
  return false;
}

bool subscribed(const HandStreamState& s) {
  if (s.joint_sub) return true;
  for (const auto& t : s.tips) {
    if (t.sub) return true;
  }
  return false;
}

}  // namespace

// An error result ends the stream, while an empty frame or one the model refuses is only warned
// about and dropped. `state.model` must be set, because a frame with joints is applied straight to
// it.
bool handle_joint_result(HandStreamState& state,
                         const Result<core::JointStateFrame, sdk::SdkError>& result,
                         LiveClock::time_point now) {
  if (!result) {
    const std::string text = fmt::format("joint_states stream ended: {}", result.error().message());
    print_warning(text);
    state.joint.set_problem(text);
    state.joint_active = false;
    return true;
  }
  const core::JointStateFrame& frame = *result;
  if (frame.joints.empty()) {
    warn_once(kJointStream, state.joint, "invalid joint frame: no joint entries");
    return false;
  }
  auto applied = apply_joint_frame(*state.model, frame);
  if (!applied) {
    warn_once(kJointStream, state.joint, "invalid joint frame: " + applied.error());
    return false;
  }
  // The count and times move only once the model has taken the frame, so refused frames cannot
  // make a silent stream look fresh.
  ++state.joint_frame_count;
  state.last_joint_timestamp_us = applied->timestamp_us;
  state.last_joint_time = now;
  // A frame with some joints missing still counts as received. Its arrival is recorded by hand
  // here, because `set_live` is kept for complete frames.
  if (applied->absent > 0) {
    state.joint.ever_frame = true;
    state.joint.last_frame = now;
    warn_once(kJointStream, state.joint,
              fmt::format("{} joints absent in latest online-only frame", applied->absent));
  } else {
    state.joint.set_live(now);
  }
  return false;
}

// The digest is carried along so that the geometry can be matched to the decoder it came from. The
// force unit becomes a number: 1 for newtons, 0 for anything else.
FingertipGeometry fingertip_geometry(const FingertipDecoder& decoder) {
  FingertipGeometry g;
  g.placement = decoder.base_pose;
  g.taxels = decoder.point_positions;
  g.orientations = decoder.point_rotations;
  g.digest = decoder.digest;
  g.force_unit = decoder.force_unit == PointForceUnit::Newton ? 1 : 0;
  return g;
}

// A frame with the slot's digest is decoded directly. With another digest the metadata is read
// again, and the new decoder replaces the old one only after it has matched and decoded this very
// frame. On every failure the slot keeps its decoder, geometry and last frame, so a later frame
// with the new digest asks for a refresh again. `finger` indexes the arrays unchecked and must be
// below 5.
bool handle_fingertip_result(HandStreamState& state, std::size_t finger,
                             const Result<core::FingertipSensorData, sdk::SdkError>& result,
                             LiveClock::time_point now) {
  FingertipSlot& tip = state.tips[finger];
  // Named only in a warning: a valid frame formats nothing.
  const auto label = [finger] {
    return fmt::format("{} fingertip", hand_finger_name(static_cast<int>(finger)));
  };
  if (!result) {
    const std::string text = fmt::format("stream ended: {}", result.error().message());
    print_warning(fmt::format("{} {}", label(), text));
    tip.state.set_problem(text);
    tip.active = false;
    return true;
  }
  if (!tip.decoder) return false;  // frames before the metadata is known are ignored
  const core::FingertipSensorData& data = *result;
  const auto accept = [&](FingertipFrame frame) {
    // The timestamp is copied out before the frame is moved into the slot.
    tip.timestamp_us = frame.timestamp_us;
    tip.frame = std::move(frame);
    tip.state.set_live(now);
  };
  // The digest is compared before any decoding, since the decoder describes the payload layout of
  // its own digest only.
  if (data.info_digest == tip.decoder->digest) {
    auto frame = decode_fingertip_frame(*tip.decoder, data);
    if (!frame) {
      warn_once(label(), tip.state, "invalid payload: " + frame.error());
      return false;
    }
    accept(std::move(*frame));
    return false;
  }
  warn_once(label(), tip.state,
            fmt::format("metadata digest changed ({:#010x} -> {:#010x})", tip.decoder->digest,
                        data.info_digest));
  if (!state.refresh) return false;
  auto refreshed = state.refresh(finger);
  if (!refreshed) {
    const std::string text = "metadata refresh failed: " + refreshed.error();
    print_warning(fmt::format("{}: {}", label(), text));
    tip.state.set_problem(text);
    return false;
  }
  // The metadata can change again between the frame and the refresh. Decoding with a layout of a
  // third digest would misread the bytes, so the frame is dropped instead.
  if (refreshed->digest != data.info_digest) {
    const std::string text =
        fmt::format("refreshed metadata digest {:#010x} does not match frame {:#010x}",
                    refreshed->digest, data.info_digest);
    print_warning(fmt::format("{}: {}", label(), text));
    tip.state.set_problem(text);
    return false;
  }
  auto frame = decode_fingertip_frame(*refreshed, data);
  if (!frame) {
    const std::string text = "invalid payload after metadata refresh: " + frame.error();
    print_warning(fmt::format("{}: {}", label(), text));
    tip.state.set_problem(text);
    return false;
  }
  // The geometry is built first because the next line moves the decoder away. Both change
  // together, so the scene does not draw forces on the pad layout of another digest.
  state.geometry[finger] = fingertip_geometry(*refreshed);
  tip.decoder = std::move(*refreshed);
  accept(std::move(*frame));
  return false;
}

asio::awaitable<std::optional<CommandFailure>> run_hand_stream(HandStreamState& state,
                                                               HandScene& scene,
                                                               HandStreamTiming timing,
                                                               sdk::InterruptSource& interrupt) {
  const auto executor = co_await asio::this_coro::executor;
  const bool subscribed_at_start = subscribed(state);
  const auto began = LiveClock::now();
  UpdateTicker ticker(executor, timing.period, began);  // the first tick is due at once
  // One tick's input, kept across ticks: assigning the pads' set-ups and frames into it reuses
  // its buffers instead of copying them into fresh ones on every tick.
  HandFrameState frame;
  ovix::viz::DataStatus status;
  std::optional<ovix::viz::DataStatus> sent_status;
  for (;;) {
    // Once a first frame has been seen the deadline no longer applies, and the wait is left to the
    // ticks and the interrupt.
    const std::optional<LiveClock::time_point> deadline =
        state.first_frame_seen ? std::optional<LiveClock::time_point>() : timing.deadline;
    auto woke = co_await ticker.wait(interrupt, deadline);
    if (woke.ended) {
      // A wait that ended without a failure means the user interrupted the run.
      state.interrupted = !woke.failure;
      co_return std::move(woke.failure);
    }
    auto now = woke.now;
    if (woke.tick) {
      // The active flag keeps a stream that has ended from being drained again and reporting its
      // end a second time.
      if (state.joint_active && state.joint_sub) {
        if (drain_to_newest(*state.joint_sub, state.joint_received) &&
            handle_joint_result(state, state.joint_received, now)) {
          state.stream_ended = true;
        }
      }
      for (std::size_t f = 0; f < 5; ++f) {
        auto& tip = state.tips[f];
        if (!tip.active || !tip.sub) continue;
        if (drain_to_newest(*tip.sub, tip.received) &&
            handle_fingertip_result(state, f, tip.received, now)) {
          state.stream_ended = true;
        }
      }
      if (state.joint.kind == LiveState::Kind::Live && state.last_joint_time) {
        if (auto text = check_staleness(state.joint, now, timing.stale_after)) {
          print_warning(fmt::format("joint_states: {}", *text));
        }
      }
      for (int f = 0; f < 5; ++f) {
        auto& tip = state.tips[static_cast<std::size_t>(f)];
        if (auto text = check_staleness(tip.state, now, timing.stale_after)) {
          print_warning(fmt::format("{} fingertip: {}", hand_finger_name(f), *text));
        }
      }
      // Needs a subscription at the start, so a run that never had a stream gives no such reason.
      // The reason is set once and the loop goes on, leaving the last pose on view.
      if (subscribed_at_start && !any_active(state) && state.stream_ended && !state.end_reason) {
        state.end_reason = "all device streams ended";
      }
      // The newest device time wins: joints at 1,000,000 and a fingertip at 1,016,000 give
      // 1,016,000. If all are zero, the microseconds since the start of the run stand in.
      std::uint64_t stamp = state.last_joint_timestamp_us;
      for (const auto& tip : state.tips) {
        if (tip.frame) stamp = std::max(stamp, tip.timestamp_us);
      }
      if (stamp == 0) {
        stamp = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - began).count());
      }
      frame.model = &state.model->scene;
      frame.geometry = state.geometry;
      for (std::size_t f = 0; f < 5; ++f) frame.frames[f] = state.tips[f].frame;
      frame.timestamp_us = stamp;
      frame.last_joint_timestamp_us = state.last_joint_timestamp_us;
      frame.joint_frame_count = state.joint_frame_count;
      scene.begin_tick();
      if (auto logged = scene.log_hand_frame(frame); !logged) {
        co_return CommandFailure(std::move(logged.error().message))
            .context(std::string(kUpdateContext));
      }
      scene.end_tick();
      hand_page_status(state, status);
      send_if_changed(status, sent_status,
                      [&](const ovix::viz::DataStatus& s) { scene.send_status(s); });
      if (!state.first_frame_seen) {
        bool tip_frame = false;
        for (const auto& tip : state.tips) tip_frame = tip_frame || tip.frame.has_value();
        // Set after the scene update, so the start-up deadline is lifted only when an accepted
        // frame has also been logged.
        state.first_frame_seen = state.last_joint_time.has_value() || tip_frame;
      }
      // Draining and logging take time, so the deadline check below gets a fresh reading instead
      // of the time of waking.
      now = LiveClock::now();
    }
    if (auto late = startup_timeout(state.first_frame_seen, timing.deadline, now))
      co_return std::move(late);
  }
}

}  // namespace ovix::cli::viz
