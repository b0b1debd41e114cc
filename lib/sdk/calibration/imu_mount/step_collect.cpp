/*
 * Records the sensor data of one calibration attempt, either a finger or palm motion or a thumb
 * pinch, once the hand has held still long enough. Two coroutine loops subscribe to the glove's
 * streams, pull one message at a time through a shared wait that also watches cancellation and the
 * deadline, and hand it to a recorder. The recorders are plain state machines: they wait for rest,
 * switch to recording, and date the start back to when the rest began, so the still phase is part
 * of the result. Sample time stamps decide what belongs to a recording and when it started, while
 * the wall clock passed in only paces events and analysis. EMF stamps are compared directly with
 * IMU times, so both must share one time base.
 */
#include "sdk/calibration/imu_mount/step_collect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <utility>

#include "base/log/log.hpp"
#include "sdk/device/glove/imu_mount.hpp"

namespace ovix::sdk {
namespace {

using Clock = std::chrono::steady_clock;

// Largest step between two IMU time stamps, forwards or backwards, before everything gathered so
// far is thrown away.
constexpr double kTimeJumpS = 5.0;
constexpr double kWaitEventS = 0.3;
// Wall-clock spacing of the motion analysis, which goes over the entire recording on each run.
constexpr double kAnalysisS = 0.5;
constexpr double kTrailingRestS = 2.0;
// Total sweep a palm recording must reach before a closing rest can end it.
constexpr double kPalmSweepDeg = 400;
// Sweep the second motion phase of a finger recording must reach; the first phase has no minimum
// here.
constexpr double kSecondPhaseDeg = 50;
constexpr double kPalmDownLimitDeg = 60;
constexpr double kFingerRestS = 3.0;
constexpr double kPalmRestS = 2.0;
constexpr double kPinchRestS = 2.0;
// Upper limit of a pinch recording in sample time, counted from the start of the rest and so
// including it.
constexpr double kPinchRecordS = 40.0;
// Extra sample time kept after the last finger reaches its pinch count.
constexpr double kAfterTargetsS = 1.0;
// Confidence from which an EMF pose counts as clean, both for the palm-down check and for the
// pinch's clean fraction.
constexpr double kCleanConfidence = 0.85;
constexpr std::uint32_t kPinchTarget = 2;

// Wall-clock seconds of the steady clock.
double wall_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Microseconds to seconds, the unit of the IMU sample times: 2500000 becomes 2.5.
double stamp_seconds(std::uint64_t us) { return static_cast<double>(us) * 1e-6; }

// The cast cuts off any fraction, so a timeout of 45.9 is reported as 45s.
std::string timeout_text(const ImuMountStepContext& c) {
  return fmt::format("step '{}' timed out after {}s", glove::step_name(c.events.step),
                     static_cast<std::uint64_t>(c.timeout_s));
}

// Copies element by element because Eigen stores matrices by column unless told otherwise, so a
// raw copy would transpose a rotation. Row 1, column 2 lands at index 5.
std::array<double, 9> row_major(const Eigen::Matrix3d& m) {
  std::array<double, 9> out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(3 * r + c)] = m(r, c);
  }
  return out;
}

}  // namespace

FeedbackEvent StepEvents::event(std::string_view state) const {
  return glove::progress_event(state, step_index, step_total, step);
}

void StepEvents::emit(const FeedbackEvent& event) const { emit_feedback(sink, event); }

asio::awaitable<Result<glove::StepMessage, SdkError>> next_step_message(
    const ImuMountStepContext& context, glove::StepStreams& streams) {
  using namespace asio::experimental::awaitable_operators;
  using Out = Result<glove::StepMessage, SdkError>;
  const std::string name(glove::step_name(context.events.step));
  // Tested before the closed stream and the deadline, so a cancelled run reports cancellation even
  // when the others hold too.
  if (context.cancel.is_cancelled()) co_return Out(fail(imu_mount_cancelled()));
  if (streams.ended()) {
    co_return Out(fail(imu_mount_error(kImuMountStreamClosed,
                                       fmt::format("stream closed during step '{}'", name))));
  }
  // Without this test, a message that is already waiting could win the race below after the
  // deadline has passed, and a busy stream could keep a step alive beyond its timeout.
  if (Clock::now() >= context.deadline)
    co_return Out(fail(imu_mount_error(kImuMountTimedOut, timeout_text(context))));
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_at(context.deadline);
  // These awaitables are lazy: nothing starts until the combined race is awaited. Their order in
  // the race fixes the result index: 0 cancelled, 1 message, 2 expired.
  auto cancelled = context.cancel.async_wait();
  auto message = streams.next();
  auto expired = deadline.async_wait(asio::use_awaitable);
  // On the action's strand (see `ExecuteBuilder::run`).
  auto race = std::move(cancelled) || std::move(message) || std::move(expired);
  auto first = co_await std::move(race);
  // The token is read again because cancellation may arrive while a message wins the race; that
  // message is then dropped.
  if (first.index() == 0 || context.cancel.is_cancelled())
    co_return Out(fail(imu_mount_cancelled()));
  if (first.index() == 2)
    co_return Out(fail(imu_mount_error(kImuMountTimedOut, timeout_text(context))));
  auto& got = std::get<1>(first);
  // An empty result from the streams means they closed while this call was waiting.
  if (!got) {
    co_return Out(fail(imu_mount_error(kImuMountStreamClosed,
                                       fmt::format("stream closed during step '{}'", name))));
  }
  co_return Out(std::move(*got));
}

// --- finger and palm ---

RestGatedRecorder::RestGatedRecorder(StepEvents events,
                                     std::optional<glove::PalmDownReference> check, double now)
    : events_(std::move(events)),
      check_(std::move(check)),
      rest_target_(events_.step.kind == glove::ImuMountStep::Kind::Palm ? kPalmRestS
                                                                        : kFingerRestS),
      last_wait_event_(now - kWaitEventS),
      last_analysis_(now) {}

void RestGatedRecorder::start() {
  FeedbackEvent e = events_.event("waiting_rest");
  e.with_f64("rest_elapsed", 0).with_f64("rest_target", rest_target_);
  events_.emit(e);
}

// Returns to waiting for a full new rest. The last sample time, the palm-down reference and the
// event timers are kept, so event pacing carries on across a reset.
void RestGatedRecorder::reset() {
  collection_ = ImuMountCollection{};
  rest_ = glove::RestDetector{};
  recording_ = false;
  rest_start_.reset();
  recording_start_ = 0;
  emf_buffer_.clear();
}

// Before recording, frames are only buffered, because the start is known only once the rest has
// lasted long enough and then lies in the past. A frame with a zero stamp cannot be placed in time
// and is dropped.
void RestGatedRecorder::on_emf(const core::EmfPoseArray& frame) {
  if (frame.header.timestamp_us == 0) return;
  if (recording_) {
    glove::collect_emf_frame(collection_.emf, frame);
    return;
  }
  // The buffer is bounded at 600 frames, oldest out first, so a long wait for rest does not grow
  // memory.
  emf_buffer_.push_back(frame);
  while (emf_buffer_.size() > kEmfBufferFrames) emf_buffer_.pop_front();
}

// Call only while check_ is set and before recording starts, when the samples hold nothing but the
// current rest.
std::optional<std::optional<double>> RestGatedRecorder::palm_down_failure() const {
  const std::size_t finger = events_.step.finger;
  const core::EmfPoseArray* clean = nullptr;
  // Searches from the newest frame back, so the orientation used is the clean one closest to the
  // end of the rest. The size test guards frames with fewer poses than the finger's index.
  for (auto it = emf_buffer_.rbegin(); it != emf_buffer_.rend(); ++it) {
    if (finger < it->poses.size() && it->poses[finger].confidence >= kCleanConfidence) {
      clean = &*it;
      break;
    }
  }
  // Returns an outer optional that holds an empty inner one, which means failed without an angle.
  // A plain nullopt here would mean the check passed.
  if (!clean) return std::optional<double>();
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  // Averaging over the rest evens out sensor noise; with the hand still, what remains is mainly
  // gravity, which gives the downward direction.
  for (const auto& s : collection_.samples) sum += s.accel;
  const Eigen::Vector3d mean =
      sum / static_cast<double>(std::max<std::size_t>(collection_.samples.size(), 1));
  const double angle = glove::palm_down_angle(*check_, mean, clean->poses[finger].pose.orientation);
  // A NaN angle (no usable gravity or orientation) fails the check too.
  if (angle <= kPalmDownLimitDeg) return std::nullopt;
  // An angle of 75 comes back as a failure carrying 75, while 60 exactly still passes.
  return std::optional<double>(angle);
}

// Handles a sample in a fixed order: time jump, rest update, then either the recording branch or
// the waiting branch. True is returned only from the recording branch, after which the caller
// takes the collection.
bool RestGatedRecorder::on_imu(const algorithms::ImuSample& s, double now) {
  // Written as a negation so that a NaN time is rejected along with zero and negative ones.
  if (!(s.t > 0)) return false;
  const std::string_view name = glove::step_name(events_.step);
  // Going from 12.0 to 6.5 is a jump of 5.5 s and resets, even in the middle of a recording. The
  // jumping sample is then processed as the first of the new attempt.
  if (previous_t_ && std::abs(s.t - *previous_t_) > kTimeJumpS) {
    OVIX_LOG_WARN(kImuMountLogTarget,
                  "calibrate_imu_mount: IMU timestamp jumped {:.1f}s, step '{}' buffer reset",
                  s.t - *previous_t_, name);
    reset();
  }
  previous_t_ = s.t;
  const double rest = glove::rest_update(rest_, s.t, s.gyro.norm());

  if (recording_) {
    collection_.samples.push_back(s);
    // The sample is already stored at this point, so pacing delays only the analysis, the event
    // and the detection of the end, never the data.
    if (now - last_analysis_ < kAnalysisS) return false;
    last_analysis_ = now;
    const algorithms::MotionProgress p = algorithms::summarize_motion(collection_.samples);
    bool done = false;
    double swept = 0;
    if (events_.step.kind == glove::ImuMountStep::Kind::Palm) {
      swept = p.swept_deg;
      // Both conditions must hold at the same analysis: 410 degrees with 1.5 s of closing rest
      // goes on, and finishes once the rest reaches 2 s.
      done = p.trailing_rest_s >= kTrailingRestS && p.swept_deg >= kPalmSweepDeg;
    } else {
      // The sum over all phases is for the event only; whether a finger is done depends on the
      // second phase alone.
      for (double d : p.phase_sweeps_deg) swept += d;
      // Also turns a NaN sum into 0 before it is reported.
      if (!(swept > 0)) swept = 0;
      // The size test protects the access to element 1. Sweeps of 120 and 30 keep recording; 120
      // and 55 followed by 2 s of rest finish.
      done = p.phase_count >= 2 && p.phase_sweeps_deg.size() >= 2 &&
             p.phase_sweeps_deg[1] >= kSecondPhaseDeg && p.trailing_rest_s >= kTrailingRestS;
    }
    FeedbackEvent e = events_.event("recording");
    e.with_f64("elapsed", s.t - recording_start_)
        .with_u32("phases", static_cast<std::uint32_t>(p.phase_count))
        .with_f64("swept_deg", swept)
        .with_f64("trailing_rest_s", p.trailing_rest_s);
    events_.emit(e);
    return done;
  }

  // Any movement discards the samples, so while waiting the collection holds one unbroken rest and
  // nothing before it.
  if (rest <= 0) {
    rest_start_.reset();
    collection_.samples.clear();
  } else {
    if (!rest_start_) {
      // Remembered because it becomes the start of the recording if this rest lasts.
      rest_start_ = s.t;
      collection_.samples.clear();
    }
    collection_.samples.push_back(s);
  }

  if (rest >= rest_target_) {
    // The check runs once per completed rest, before the switch to recording, so a badly held hand
    // is turned away before the motion is made.
    if (events_.step.kind == glove::ImuMountStep::Kind::Finger && check_) {
      if (auto failed = palm_down_failure()) {
        OVIX_LOG_WARN(kImuMountLogTarget,
                      "calibrate_imu_mount: step '{}' palm not facing down ({}°), waiting again",
                      name, *failed ? fmt::format("Some({})", **failed) : std::string("None"));
        FeedbackEvent e = events_.event("palm_not_down");
        e.with_f64("limit_deg", kPalmDownLimitDeg);
        // The event carries either the measured angle or a reason, depending on whether a clean
        // frame was found.
        if (*failed) {
          e.with_f64("angle_deg", **failed);
        } else {
          e.with_string("reason", "no clean EMF frame during rest");
        }
        events_.emit(e);
        // Drops the rest that failed, detector included, so the hand must hold still for the full
        // target again before the next check.
        reset();
        return false;
      }
    }
    recording_ = true;
    // Dated back to the first resting sample. With a rest from 10.0 to 13.0 the start is 10.0, so
    // a sample at 15.0 reports 5.0 s elapsed.
    recording_start_ = rest_start_.value_or(s.t);
    // The buffer can reach back further than the rest. With a start of 10.0, a frame stamped
    // 9900000 is 9.9 s and is skipped.
    for (const core::EmfPoseArray& frame : emf_buffer_) {
      if (stamp_seconds(frame.header.timestamp_us) >= recording_start_)
        glove::collect_emf_frame(collection_.emf, frame);
    }
    emf_buffer_.clear();
    FeedbackEvent e = events_.event("recording");
    e.with_f64("elapsed", 0)
        .with_u32("phases", 0)
        .with_f64("swept_deg", 0)
        .with_f64("trailing_rest_s", rest);
    events_.emit(e);
    last_wait_event_ = now;
    return false;
  }
  if (now - last_wait_event_ >= kWaitEventS) {
    last_wait_event_ = now;
    FeedbackEvent e = events_.event("waiting_rest");
    e.with_f64("rest_elapsed", rest).with_f64("rest_target", rest_target_);
    events_.emit(e);
  }
  return false;
}

namespace {

// The finger step's palm-down check, or none (with the reason logged).
std::optional<glove::PalmDownReference> palm_down_check(const ImuMountStepContext& context) {
  // A missing store, an unusable hand model or a missing matrix each switches the check off with a
  // warning; none of them fails the step.
  const std::shared_ptr<SdkParamStore> store = context.device.param_store();
  const HandSide side = context.side;
  const std::string_view finger = glove::step_name(context.events.step);
  if (!store) {
    OVIX_LOG_WARN(kImuMountLogTarget,
                  "calibrate_imu_mount: palm-down check disabled (hand model: {})",
                  "no parameter store");
    return std::nullopt;
  }
  const std::string model = glove::hand_model_text(*store, side);
  // The identity is a placeholder, replaced below by the finger's own matrix before the reference
  // is returned.
  auto reference = glove::palm_down_reference(model, side, Eigen::Matrix3d::Identity());
  if (!reference) {
    OVIX_LOG_WARN(kImuMountLogTarget,
                  "calibrate_imu_mount: palm-down check disabled (hand model: {})",
                  reference.error());
    return std::nullopt;
  }
  const std::optional<Eigen::Matrix3d> r_rx =
      glove::imu_mount_matrix(*store, side, std::string(finger) + ".r_rx_imu");
  if (!r_rx) {
    OVIX_LOG_WARN(kImuMountLogTarget,
                  "calibrate_imu_mount: palm-down check disabled for {} (no r_rx_imu)", finger);
    return std::nullopt;
  }
  reference->r_rx = *r_rx;
  return std::move(*reference);
}

}  // namespace

asio::awaitable<Result<ImuMountCollection, SdkError>> collect_rest_gated_step(
    const ImuMountStepContext& context) {
  using Out = Result<ImuMountCollection, SdkError>;
  // Palm steps run without a palm-down check.
  const bool finger = context.events.step.kind == glove::ImuMountStep::Kind::Finger;
  std::optional<glove::PalmDownReference> check = finger ? palm_down_check(context) : std::nullopt;
  const std::string topic = "imu_raw/" + std::string(glove::step_name(context.events.step));
  auto executor = co_await asio::this_coro::executor;
  auto streams = glove::subscribe_step_streams(context.device, topic, true, executor);
  if (!streams) co_return Out(fail(std::move(streams.error())));
  RestGatedRecorder recorder(context.events, std::move(check), wall_now());
  recorder.start();
  while (true) {
    auto waited = next_step_message(context, *streams);
    auto message = co_await std::move(waited);
    if (!message) co_return Out(fail(std::move(message.error())));
    if (const auto* sample = std::get_if<algorithms::ImuSample>(&message->value)) {
      // Only an IMU sample can complete the step; EMF frames are just added. If no samples arrive,
      // the wait ends the loop through the deadline, a closed stream or cancellation.
      if (recorder.on_imu(*sample, wall_now())) break;
    } else if (const auto* frame = std::get_if<core::EmfPoseArray>(&message->value)) {
      recorder.on_emf(*frame);
    }
  }
  streams->stop();
  co_return Out(recorder.take());
}

// --- thumb pinch ---

Result<PinchInputs, SdkError> pinch_inputs(const ImuMountResults& results, SdkParamStore& store,
                                           HandSide side) {
  PinchInputs out;
  out.side = side;
  std::optional<Eigen::Matrix3d> r_rx;
  std::optional<Eigen::Matrix3d> r_dh;
  // A thumb result from this run takes precedence; the entry is used only if it really holds a
  // finger result, otherwise the store is asked.
  if (const auto it = results.find("thumb"); it != results.end()) {
    if (const auto* thumb = std::get_if<FingerStepResult>(&it->second)) {
      r_rx = thumb->rx.r_rx_imu;
      r_dh = thumb->mount.r_dh_imu;
    }
  }
  if (!r_rx) r_rx = glove::imu_mount_matrix(store, side, "thumb.r_rx_imu");
  if (!r_dh) r_dh = glove::imu_mount_matrix(store, side, "thumb.r_dh_imu");
  // Both thumb rotations are mandatory, whereas the palm matrix further down may stay empty.
  if (!r_rx || !r_dh) {
    return fail(imu_mount_error(
        kImuMountSolveFailed,
        "thumb_pinch needs imu_mount.thumb.r_rx_imu and r_dh_imu (run the thumb step first)"));
  }
  out.r_rx_imu = row_major(*r_rx);
  out.r_dh_imu = row_major(*r_dh);
  std::optional<Eigen::Matrix3d> palm;
  if (const auto it = results.find("palm"); it != results.end()) {
    if (const auto* p = std::get_if<PalmStepResult>(&it->second)) palm = p->mount.b_palm_planted;
  }
  if (!palm) palm = glove::imu_mount_matrix(store, side, "palm.b_palm_planted");
  if (palm) out.b_palm_planted = row_major(*palm);
  out.hand_model = glove::hand_model_text(store, side);
  return out;
}

Result<PinchRecorder, SdkError> PinchRecorder::create(StepEvents events, std::string hand_model,
                                                      double now) {
  auto detector = algorithms::PinchDetector::create(hand_model);
  if (!detector)
    return fail(imu_mount_error(kImuMountSolveFailed, "hand model: " + detector.error()));
  // The model text is kept next to the detector because a time jump builds a new detector from it.
  return PinchRecorder(std::move(events), std::move(*detector), std::move(hand_model), now);
}

PinchRecorder::PinchRecorder(StepEvents events, algorithms::PinchDetector detector,
                             std::string hand_model, double now)
    : events_(std::move(events)),
      detector_(std::move(detector)),
      hand_model_(std::move(hand_model)),
      last_event_(now - kWaitEventS) {}

void PinchRecorder::start() {
  FeedbackEvent e = events_.event("waiting_rest");
  e.with_f64("rest_elapsed", 0).with_f64("rest_target", kPinchRestS);
  events_.emit(e);
}

// The frame counts go together with the records, so the reported clean fraction describes only the
// records still held.
void PinchRecorder::drop_records() {
  records_.clear();
  frames_ = 0;
  clean_ = 0;
}

// Thumb samples drive the whole state machine: rest, time jumps, events and the end of the
// recording. Palm, EMF and joint messages only add data to it.
Result<bool, SdkError> PinchRecorder::on_thumb(const algorithms::ImuSample& s, double now) {
  if (!(s.t > 0)) return false;
  if (previous_t_ && std::abs(s.t - *previous_t_) > kTimeJumpS) {
    OVIX_LOG_WARN(
        kImuMountLogTarget,
        "calibrate_imu_mount: IMU timestamp jumped {:.1f}s, step 'thumb_pinch' buffer reset",
        s.t - *previous_t_);
    // A new detector starts its pinch counts afresh. It is built before anything is cleared, so on
    // failure the recorder's state is left as it was.
    auto fresh = algorithms::PinchDetector::create(hand_model_);
    if (!fresh) return fail(imu_mount_error(kImuMountSolveFailed, "hand model: " + fresh.error()));
    detector_ = std::move(*fresh);
    all_targets_.reset();
    rest_ = glove::RestDetector{};
    recording_ = false;
    rest_start_.reset();
    recording_start_ = 0;
    // Entries still waiting for a partner carry stamps from before the jump and must not pair with
    // later ones.
    emf_queue_.clear();
    joint_queue_.clear();
    drop_records();
  }
  previous_t_ = s.t;
  // Runs before the rest test below, so the sample that switches recording on is not itself fed to
  // the detector.
  if (recording_) detector_.on_imu(s.gyro);
  const double rest = glove::rest_update(rest_, s.t, s.gyro.norm());

  if (!recording_) {
    // Movement drops records of every kind, including palm and EMF data that arrived since the
    // previous thumb sample.
    if (rest <= 0) {
      rest_start_.reset();
      drop_records();
    } else if (!rest_start_) {
      rest_start_ = s.t;
      // Clears what came in before the rest; the current sample is appended further down and
      // becomes the first thumb record kept.
      drop_records();
    }
    if (rest >= kPinchRestS) {
      recording_ = true;
      // Dated back like the finger and palm recordings, which is why records are already stored
      // while waiting.
      recording_start_ = rest_start_.value_or(s.t);
    } else if (now - last_event_ >= kWaitEventS) {
      last_event_ = now;
      FeedbackEvent e = events_.event("waiting_rest");
      e.with_f64("rest_elapsed", rest).with_f64("rest_target", kPinchRestS);
      events_.emit(e);
    }
  }

  algorithms::PinchFrame record;
  record.kind = algorithms::PinchFrame::Kind::ThumbImu;
  record.time = s.t;
  record.accel = s.accel;
  record.gyro = s.gyro;
  records_.push_back(record);

  if (!recording_) return false;
  // Sample time including the rest: with a start of 10.0 the limit is reached at 50.0, about 38 s
  // after recording was switched on.
  const double elapsed = s.t - recording_start_;
  if (now - last_event_ >= kWaitEventS) {
    last_event_ = now;
    const auto& counts = detector_.counts();
    // The clean fraction divides by at least 1, so it is 0 rather than NaN before the first pair;
    // 45 clean out of 50 gives 0.9.
    FeedbackEvent e = events_.event("recording");
    e.with_f64("elapsed", elapsed)
        .with_u32("pinch_target", kPinchTarget)
        .with_u32("pinch_index", counts[0])
        .with_u32("pinch_middle", counts[1])
        .with_u32("pinch_ring", counts[2])
        .with_u32("pinch_pinky", counts[3])
        .with_u32("frames", frames_)
        .with_f64("clean_frac", static_cast<double>(clean_) / std::max<double>(frames_, 1));
    events_.emit(e);
  }
  // Ends at the time limit or shortly after the last target: if all fingers were done at 30.2, the
  // first thumb sample at or after 31.2 finishes. The target time is an EMF stamp compared with
  // IMU time.
  return elapsed >= kPinchRecordS || (all_targets_ && s.t >= *all_targets_ + kAfterTargetsS);
}

// Palm motion reaches the detector as well, but palm samples have no part in the rest gate or the
// time-jump test.
void PinchRecorder::on_palm(const algorithms::ImuSample& s) {
  if (!(s.t > 0)) return;
  if (recording_) detector_.on_imu(s.gyro);
  algorithms::PinchFrame record;
  record.kind = algorithms::PinchFrame::Kind::PalmImu;
  record.time = s.t;
  record.accel = s.accel;
  record.gyro = s.gyro;
  records_.push_back(record);
}

void PinchRecorder::on_emf(const core::EmfPoseArray& frame) {
  if (frame.header.timestamp_us == 0 || frame.poses.empty()) return;
  const core::EmfPose& thumb = frame.poses[0];
  const auto& q = thumb.pose.orientation;
  EmfEntry entry{
      frame.header.timestamp_us, static_cast<double>(thumb.confidence), {q.x, q.y, q.z, q.w}};
  // One non-finite value rejects the frame before it can be queued, so entries that get paired are
  // always finite.
  if (!std::all_of(entry.quaternion.begin(), entry.quaternion.end(),
                   [](double v) { return std::isfinite(v); }) ||
      !std::isfinite(entry.confidence)) {
    return;
  }
  // Partners need exactly equal stamps; a difference of one microsecond leaves both waiting.
  // Whichever message comes first is queued, so arrival order does not matter.
  const auto partner = std::find_if(joint_queue_.begin(), joint_queue_.end(),
                                    [&](const JointEntry& j) { return j.stamp == entry.stamp; });
  if (partner != joint_queue_.end()) {
    // Copied out first, since erasing invalidates the iterator.
    const JointEntry joints = *partner;
    joint_queue_.erase(partner);
    paired(entry, joints);
  } else {
    // Waits for joint angles with the same stamp. Both queues are trimmed to 256 entries, oldest
    // first, so messages that never find a partner cannot pile up.
    emf_queue_.push_back(entry);
  }
  while (emf_queue_.size() > kPairingQueue) emf_queue_.pop_front();
  while (joint_queue_.size() > kPairingQueue) joint_queue_.pop_front();
}

void PinchRecorder::on_joints(const core::HandJointAngles& message) {
  // Needs all five fingers; one non-finite value below discards the whole message, and its EMF
  // partner then stays queued until trimmed.
  if (message.header.timestamp_us == 0 || message.fingers.size() < 5) return;
  JointEntry entry{message.header.timestamp_us, {}};
  for (std::size_t f = 0; f < 5; ++f) {
    const core::FingerJointAngles& finger = message.fingers[f];
    if (!std::isfinite(finger.confidence)) return;
    for (std::size_t j = 0; j < 5; ++j) {
      if (!std::isfinite(finger.angles[j])) return;
      entry.angles[f][j] = finger.angles[j];
    }
  }
  // Mirror of the search in on_emf, for the case where the EMF frame came first.
  const auto partner = std::find_if(emf_queue_.begin(), emf_queue_.end(),
                                    [&](const EmfEntry& e) { return e.stamp == entry.stamp; });
  if (partner != emf_queue_.end()) {
    const EmfEntry emf = *partner;
    emf_queue_.erase(partner);
    paired(emf, entry);
  } else {
    joint_queue_.push_back(entry);
  }
  while (emf_queue_.size() > kPairingQueue) emf_queue_.pop_front();
  while (joint_queue_.size() > kPairingQueue) joint_queue_.pop_front();
}

void PinchRecorder::paired(const EmfEntry& emf, const JointEntry& joints) {
  const double t = stamp_seconds(emf.stamp);
  // Pairs are counted and recorded during the wait too, because a rest that lasts becomes part of
  // the recording.
  ++frames_;
  if (emf.confidence >= kCleanConfidence) ++clean_;
  if (recording_) {
    // The detector sees pairs only while recording, so pinches made before the rest is complete do
    // not count.
    const auto [counted, finger] = detector_.update(t, emf.confidence, joints.angles);
    (void)finger;
    const auto& counts = detector_.counts();
    // Set once, when the last of the four fingers reaches its count: 2, 2, 1, 2 is not enough, and
    // the pinch that makes it 2, 2, 2, 2 fixes the time. Later pinches do not move it.
    if (counted && !all_targets_ && std::all_of(counts.begin(), counts.end(), [](std::uint32_t n) {
          return n >= kPinchTarget;
        })) {
      all_targets_ = t;
    }
  }
  algorithms::PinchFrame record;
  record.kind = algorithms::PinchFrame::Kind::EmfQp;
  record.time = t;
  record.confidence = emf.confidence;
  record.angles = joints.angles;
  record.quaternion = emf.quaternion;
  records_.push_back(record);
}

std::vector<algorithms::PinchFrame> PinchRecorder::take() {
  std::vector<algorithms::PinchFrame> out;
  out.reserve(records_.size());
  for (const auto& r : records_) {
    // Drops records stamped before the rest began, such as EMF pairs that were completed late.
    if (r.time >= recording_start_) out.push_back(r);
  }
  // Records are stored in arrival order across several streams, so they need sorting by time; the
  // stable sort keeps arrival order for equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.time < b.time; });
  records_.clear();
  return out;
}

asio::awaitable<Result<std::vector<algorithms::PinchFrame>, SdkError>> collect_pinch(
    const ImuMountStepContext& context, const PinchInputs& inputs) {
  using Out = Result<std::vector<algorithms::PinchFrame>, SdkError>;
  // Built before any stream is opened, so an unusable hand model fails without subscribing.
  auto recorder = PinchRecorder::create(context.events, inputs.hand_model, wall_now());
  if (!recorder) co_return Out(fail(std::move(recorder.error())));
  auto executor = co_await asio::this_coro::executor;
  glove::StepStreams streams(executor);
  if (auto ok = streams.add_imu(context.device, "imu_raw/thumb", glove::kThumbImuStream); !ok) {
    co_return Out(fail(std::move(ok.error())));
  }
  if (auto ok = streams.add_imu(context.device, "imu_raw/palm", glove::kPalmImuStream); !ok) {
    co_return Out(fail(std::move(ok.error())));
  }
  if (auto ok = streams.add_emf(context.device, glove::kEmfStream); !ok)
    co_return Out(fail(std::move(ok.error())));
  if (auto ok = streams.add_joint_angles(context.device, glove::kJointAnglesStream); !ok) {
    co_return Out(fail(std::move(ok.error())));
  }
  recorder->start();
  while (true) {
    auto waited = next_step_message(context, streams);
    auto message = co_await std::move(waited);
    if (!message) co_return Out(fail(std::move(message.error())));
    if (const auto* sample = std::get_if<algorithms::ImuSample>(&message->value)) {
      // Thumb and palm messages have the same type, so only the stream identifier tells them
      // apart.
      if (message->stream == glove::kPalmImuStream) {
        recorder->on_palm(*sample);
        continue;
      }
      auto done = recorder->on_thumb(*sample, wall_now());
      // An error and an unfinished recording are separate cases: the result is tested first, then
      // the flag inside it.
      if (!done) co_return Out(fail(std::move(done.error())));
      if (*done) break;
    } else if (const auto* frame = std::get_if<core::EmfPoseArray>(&message->value)) {
      recorder->on_emf(*frame);
    } else if (const auto* angles = std::get_if<core::HandJointAngles>(&message->value)) {
      recorder->on_joints(*angles);
    }
  }
  streams.stop();
  co_return Out(recorder->take());
}

}  // namespace ovix::sdk
