/*
 * Calibrates how the IMUs of a glove are mounted, as a planned sequence of finger, palm and thumb
 * pinch steps. `calibrate_imu_mount_run` reads the parameters, the hand side and the user, then
 * records and solves one step at a time, retrying a step whose solve fails. Results collect in
 * memory, where the pinch step can build on earlier ones. Only after the last step are the
 * rotations and the run's metadata written to the user's store in a single call. The user is
 * checked before each attempt and again before the write, because a run spans many suspensions.
 */
#include "sdk/calibration/imu_mount/calibrate_imu_mount.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/version.hpp"
#include "sdk/algorithms/joint_kf/finger_chain.hpp"
#include "sdk/calibration/current_user.hpp"
#include "sdk/calibration/imu_mount/step_collect.hpp"
#include "sdk/logs/utc_time.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/storage/param_store.hpp"

namespace ovix::sdk {
namespace {

namespace json = base::json;
using algorithms::kFingerNames;
using Kind = glove::ImuMountStep::Kind;

// The least time, in seconds, that a thumb pinch step gets, however short the requested timeout
// is.
constexpr double kPinchFloorS = 45;
// Handed to the pinch solver as its `dt`.
constexpr double kPinchDt = 0.002;

// An absent parameter gives an empty result, so each caller picks its own default: true for
// "palm", false for "thumb_pinch".
std::optional<bool> flag_param(const ActionParams& parameters, std::string_view name) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) return std::nullopt;
  return it->second.as_bool();
}

SdkError bad_parameter(std::string text) {
  return imu_mount_error(kImuMountBadParameter, std::move(text));
}

// The trailing "Z" marks the time as UTC.
std::string created_now() { return format_utc_timestamp(utc_now()) + "Z"; }

}  // namespace

// Puts the action's name on the error, so that failures raised through here carry the same origin
// and differ by code and message.
SdkError imu_mount_error(CalibrationCode code, std::string message) {
  return SdkError::execute_error(std::string(kImuMountAction), code, std::move(message));
}

SdkError imu_mount_cancelled() {
  return imu_mount_error(kImuMountCancelled, "calibrate_imu_mount cancelled");
}

// Reads what to calibrate and the solver settings; an absent parameter leaves the default of
// `ImuMountParams`, apart from "palm", which defaults to true here. The run calls this before it
// asks the glove for its hand side, and `read_imu_mount_timing` after that, which fixes which
// error is reported when several apply.
Result<ImuMountParams, SdkError> read_imu_mount_selection(const ActionParams& parameters) {
  ImuMountParams out;
  if (const auto it = parameters.find("fingers"); it != parameters.end()) {
    if (auto text = it->second.as_string()) {
      auto fingers = glove::parse_fingers(*text);
      if (!fingers) return fail(bad_parameter(std::move(fingers.error())));
      out.fingers = std::move(*fingers);
    }
  }
  out.palm = flag_param(parameters, "palm").value_or(true);
  if (auto rho = read_number_param(parameters, "rho")) {
    // The finite test is needed for NaN, which is neither below 0 nor above 1 and would pass the
    // two comparisons.
    if (!std::isfinite(*rho) || *rho < 0 || *rho > 1)
      return fail(bad_parameter("rho must be in [0, 1]"));
    out.rho = *rho;
  }
  if (auto sign = read_number_param(parameters, "grav_up_sign")) {
    // An exact comparison is right here, since 1 and -1 are the only accepted values and both are
    // exact in a double.
    if (*sign != 1.0 && *sign != -1.0) return fail(bad_parameter("grav_up_sign must be +1 or -1"));
    out.grav_up_sign = *sign;
  }
  return out;
}

// Completes the `params` that `read_imu_mount_selection` produced, so it must run second: the last
// test looks at the fingers and the palm chosen there.
Result<void, SdkError> read_imu_mount_timing(const ActionParams& parameters,
                                             ImuMountParams& params) {
  if (auto seconds = read_number_param(parameters, "step_timeout_s")) {
    auto checked = glove::check_step_timeout(*seconds);
    if (!checked) return fail(bad_parameter(std::move(checked.error())));
    params.step_timeout_s = *checked;
  }
  params.thumb_pinch = flag_param(parameters, "thumb_pinch").value_or(false);
  // Exactly the case in which `imu_mount_plan` would return no steps. Refusing it here keeps a run
  // from finishing without having calibrated anything.
  if (params.fingers.empty() && !params.palm && !params.thumb_pinch) {
    return fail(
        bad_parameter("nothing to calibrate: fingers empty, palm=false and thumb_pinch=false"));
  }
  return {};
}

// Takes the outcome of the glove query rather than the device, so a failed read and an unexpected
// value end in the same error code. The match is exact: "Right" is refused.
Result<HandSide, SdkError> imu_mount_hand_side(const Result<std::string, SdkError>& hand_side) {
  if (!hand_side) {
    return fail(imu_mount_error(kImuMountHandSide, "failed to GET hand_side from the glove: " +
                                                       hand_side.error().message()));
  }
  if (*hand_side == "right") return HandSide::Right;
  if (*hand_side == "left") return HandSide::Left;
  return fail(imu_mount_error(
      kImuMountHandSide,
      fmt::format("unexpected hand_side value \"{}\" (expected \"left\" or \"right\")",
                  *hand_side)));
}

// An explicit sign wins over the hand side. The text beside it is stored as "grav_rule" in the
// metadata and tells later where the sign came from.
GravityRule imu_mount_gravity(HandSide side, std::optional<double> grav_up_sign) {
  if (grav_up_sign) return {*grav_up_sign, "override"};
  if (side == HandSide::Right) return {-1, "right: -1"};
  return {1, "left: +1"};
}

double imu_mount_step_timeout_s(const glove::ImuMountStep& step, double step_timeout_s) {
  // A requested 30 s becomes 45 s for the pinch and a requested 60 s stays 60 s; other steps take
  // the request unchanged.
  return step.kind == Kind::ThumbPinch ? std::max(step_timeout_s, kPinchFloorS) : step_timeout_s;
}

// The order matters: the pinch takes the results of the fingers and the palm as input, so it comes
// last. The finger index 0 of the palm and pinch entries is a filler.
std::vector<glove::ImuMountStep> imu_mount_plan(const ImuMountParams& params) {
  std::vector<glove::ImuMountStep> out;
  for (std::size_t f : params.fingers) out.push_back({Kind::Finger, f});
  if (params.palm) out.push_back({Kind::Palm, 0});
  if (params.thumb_pinch) out.push_back({Kind::ThumbPinch, 0});
  return out;
}

// Solves a recorded finger or palm step from its data alone, without touching the glove or the
// store, so it can run as a blocking job. A failure comes back as plain text, which the run loop
// reports and counts as a failed attempt.
Result<ImuMountStepResult, std::string> solve_imu_mount_step(const glove::ImuMountStep& step,
                                                             const ImuMountCollection& collection,
                                                             double grav_up_sign, double rho) {
  // Used in place of a finger's EMF samples when the recording has no EMF streams; the solver then
  // receives an empty list.
  static const std::vector<algorithms::EmfRotationSample> kNone;
  switch (step.kind) {
    case Kind::Finger: {
      // A finger needs two solves on the same IMU samples: the mount from gravity, then the
      // receiver rotation from the EMF samples. If either fails, the whole step fails and no
      // partial result is kept.
      auto mount = algorithms::solve_finger_mount(collection.samples, grav_up_sign, rho);
      if (!mount) return fail(mount.error().display());
      const auto& emf = collection.emf ? (*collection.emf)[step.finger] : kNone;
      auto rx = algorithms::solve_direct_rx(emf, collection.samples);
      if (!rx) return fail(rx.error().display());
      return ImuMountStepResult(FingerStepResult{std::move(*mount), std::move(*rx)});
    }
    case Kind::Palm: {
      // The palm solve reads the EMF streams of the fingers together and uses neither
      // `grav_up_sign` nor `rho`.
      const glove::EmfStreams empty{};
      const glove::EmfStreams& fingers = collection.emf ? *collection.emf : empty;
      auto palm = algorithms::solve_palm_planted(fingers, collection.samples);
      if (!palm) return fail(palm.error().display());
      return ImuMountStepResult(PalmStepResult{std::move(*palm)});
    }
    case Kind::ThumbPinch:
      // The pinch needs a hand model and earlier rotations that `collection` does not hold, so
      // `solve_pinch_step` handles it and this path returns an error.
      break;
  }
  return fail(std::string("internal: thumb_pinch is solved by solve_thumb_pinch"));
}

// Adds a summary of the solve to the "step_done" event. It is shorter than `step_quality`: the
// pinch windows, for example, appear here as a count and there as full rows. A new measure that
// should appear in both places has to be added to both functions.
FeedbackEvent& add_step_done_values(FeedbackEvent& e, std::uint32_t attempt,
                                    const ImuMountStepResult& result) {
  e.with_u32("attempt", attempt);
  if (const auto* f = std::get_if<FingerStepResult>(&result)) {
    const auto& m = f->mount;
    e.with_f64("grav_y", m.grav_y)
        .with_bool("grav_flip", m.grav_flip)
        .with_bool("grav_weak", m.grav_weak)
        .with_f64("sep_deg", m.sep_deg)
        .with_f64("cone_flex_p90_deg", m.cone_flex_p90_deg)
        .with_f64("cone_abd_p90_deg", m.cone_abd_p90_deg)
        .with_f64("swept_flex_deg", m.swept_flex_deg)
        .with_f64("swept_abd_deg", m.swept_abd_deg)
        .with_f64("stray_max_deg", m.stray_max_deg)
        .with_f64("rx_sig21", f->rx.sig21)
        .with_f64("rx_res_p90_deg", f->rx.res_p90_deg)
        .with_u32("rx_n", static_cast<std::uint32_t>(f->rx.n));
  } else if (const auto* p = std::get_if<PalmStepResult>(&result)) {
    const auto& m = p->mount;
    e.with_f64("sig21", m.sig21)
        .with_f64("res_p50_deg", m.res_p50_deg)
        .with_f64("res_p90_deg", m.res_p90_deg)
        .with_u32("n_pairs", static_cast<std::uint32_t>(m.n_pairs))
        .with_u32("n_kept", static_cast<std::uint32_t>(m.n_kept))
        .with_f64("swept_deg", m.swept_deg);
  } else {
    // `std::get` relies on the pinch being the one alternative left; with a further alternative in
    // the variant it would throw for that one.
    const auto& s = std::get<PinchStepResult>(result).solved;
    e.with_f64("init_mm", s.init_mm)
        .with_f64("best_mm", s.best_mm)
        .with_f64("delta_deg", s.delta_deg)
        .with_u32("n_windows", static_cast<std::uint32_t>(s.windows.size()))
        .with_f64("pinch_frac", s.pinch_frac)
        .with_f64("duration_s", s.duration_s);
  }
  return e;
}

// Builds the full quality record of a step, used both in the stored metadata and in the action's
// result. Counts are widened to 64-bit unsigned integers before they become JSON.
json::Value step_quality(const ImuMountStepResult& result) {
  json::Object q;
  if (const auto* f = std::get_if<FingerStepResult>(&result)) {
    const auto& m = f->mount;
    q.insert("grav_y", m.grav_y);
    q.insert("grav_flip", m.grav_flip);
    q.insert("grav_weak", m.grav_weak);
    q.insert("sep_deg", m.sep_deg);
    q.insert("cone_flex_p90_deg", m.cone_flex_p90_deg);
    q.insert("cone_abd_p90_deg", m.cone_abd_p90_deg);
    q.insert("swept_flex_deg", m.swept_flex_deg);
    q.insert("swept_abd_deg", m.swept_abd_deg);
    q.insert("stray_max_deg", m.stray_max_deg);
    q.insert("rx_sig21", f->rx.sig21);
    q.insert("rx_res_p50_deg", f->rx.res_p50_deg);
    q.insert("rx_res_p90_deg", f->rx.res_p90_deg);
    q.insert("rx_n", static_cast<std::uint64_t>(f->rx.n));
    q.insert("rx_n_kept", static_cast<std::uint64_t>(f->rx.n_kept));
    q.insert("rx_collapsed_fallback", f->rx.collapsed_fallback);
  } else if (const auto* p = std::get_if<PalmStepResult>(&result)) {
    const auto& m = p->mount;
    q.insert("sig21", m.sig21);
    q.insert("sig31", m.sig31);
    q.insert("res_p50_deg", m.res_p50_deg);
    q.insert("res_p90_deg", m.res_p90_deg);
    q.insert("n_pairs", static_cast<std::uint64_t>(m.n_pairs));
    q.insert("n_kept", static_cast<std::uint64_t>(m.n_kept));
    q.insert("cons_rej", static_cast<std::uint64_t>(m.cons_rej));
    // One number per entry, in the order of `used_per_finger`.
    json::Array used;
    for (std::size_t n : m.used_per_finger) used.emplace_back(static_cast<std::uint64_t>(n));
    q.insert("used_per_finger", std::move(used));
    q.insert("swept_deg", m.swept_deg);
  } else {
    const auto& s = std::get<PinchStepResult>(result).solved;
    q.insert("init_mm", s.init_mm);
    q.insert("best_mm", s.best_mm);
    q.insert("delta_deg", s.delta_deg);
    q.insert("iters", static_cast<std::uint64_t>(s.iterations));
    q.insert("duration_s", s.duration_s);
    q.insert("pinch_frac", s.pinch_frac);
    q.insert("windows", glove::pinch_window_rows(s.windows));
  }
  return q;
}

// Maps a result to the parameters it sets. A finger writes two rotations under its own name, the
// palm writes one, and the pinch writes one.
std::vector<std::pair<std::string, toml::array>> step_store_values(
    std::string_view name, const ImuMountStepResult& result) {
  std::vector<std::pair<std::string, toml::array>> out;
  if (const auto* f = std::get_if<FingerStepResult>(&result)) {
    out.emplace_back(fmt::format("imu_mount.{}.r_dh_imu", name),
                     glove::rotation_to_param(f->mount.r_dh_imu));
    out.emplace_back(fmt::format("imu_mount.{}.r_rx_imu", name),
                     glove::rotation_to_param(f->rx.r_rx_imu));
  } else if (const auto* p = std::get_if<PalmStepResult>(&result)) {
    out.emplace_back("imu_mount.palm.b_palm_planted",
                     glove::rotation_to_param(p->mount.b_palm_planted));
  } else {
    // The pinch refines the thumb's mount, so it uses the same key that a finger step named
    // "thumb" would write, and leaves the thumb's `r_rx_imu` alone.
    out.emplace_back("imu_mount.thumb.r_dh_imu",
                     glove::rotation_to_param(std::get<PinchStepResult>(result).solved.r_dh_imu));
  }
  return out;
}

// One quality record per finished step, under the step's name.
json::Object imu_mount_quality(const ImuMountResults& results) {
  json::Object out;
  for (const auto& [name, result] : results) out.insert(name, step_quality(result));
  return out;
}

// Describes the run for the store. The quality records of earlier runs survive for steps this run
// did not repeat: with "index" and "palm" stored and only "index" calibrated now, the result has
// the new "index" and the old "palm". The remaining fields describe this run alone.
json::Value imu_mount_meta(const ImuMountRunFacts& facts, const json::Object& quality,
                           const std::optional<std::string>& old_meta) {
  json::Object merged = quality;
  if (old_meta) {
    // Old metadata that does not parse, is not an object or has no "quality" object is passed
    // over, so damaged text cannot block a new calibration.
    if (auto parsed = json::parse(*old_meta); parsed && parsed->is_object()) {
      if (const json::Value* old = parsed->as_object().find("quality"); old && old->is_object()) {
        for (const auto& member : old->as_object()) {
          // This run's record wins over an old one of the same name.
          if (!quality.contains(member.key)) merged.insert(member.key, member.value);
        }
      }
    }
  }
  json::Array fingers;
  for (const std::string& f : facts.fingers) fingers.emplace_back(f);
  json::Object meta;
  // The members go in by ascending key, here and in the result document; keep that order when
  // adding one.
  meta.insert("created", facts.created);
  meta.insert("fingers", std::move(fingers));
  meta.insert("grav_rule", facts.gravity.rule);
  meta.insert("grav_up_sign", facts.gravity.sign);
  meta.insert("palm", facts.palm);
  meta.insert("quality", std::move(merged));
  meta.insert("rho", facts.rho);
  meta.insert("sdk_version", std::string(kSdkVersion));
  meta.insert("sn", facts.sn);
  meta.insert("source", std::string(kImuMountAction));
  meta.insert("thumb_pinch", facts.thumb_pinch);
  return meta;
}

// The text outcome of the action. Its quality covers this run's steps only, whereas the stored
// metadata also carries records kept from before.
json::Value imu_mount_result_document(const ImuMountRunFacts& facts, std::string_view sdk_user,
                                      const ImuMountResults& results, const json::Object& quality) {
  json::Array done;
  json::Array keys;
  // Both lists are filled in the same pass, so entry i of "steps_done" and entry i of "store_keys"
  // belong to the same step.
  for (const auto& [name, result] : results) {
    done.emplace_back(name);
    keys.emplace_back(glove::imu_mount_step_label(name));
  }
  json::Object doc;
  doc.insert("created", facts.created);
  doc.insert("quality", quality);
  doc.insert("sdk_user", std::string(sdk_user));
  doc.insert("sn", facts.sn);
  doc.insert("steps_done", std::move(done));
  doc.insert("store_keys", std::move(keys));
  return doc;
}

namespace {

// A step's solve on the blocking pool: the solver's result, or the failure that ends the run.
using StepAttempt = Result<Result<ImuMountStepResult, std::string>, SdkError>;

// The thumb pinch: the palm and finger results it builds on, its recording and its solve.
asio::awaitable<StepAttempt> solve_pinch_step(ImuMountStepContext& context,
                                              const ImuMountResults& results, SdkParamStore& store,
                                              HandSide side) {
  // Resolved before recording starts, so that a missing prerequisite ends the run without asking
  // the wearer to perform the pinch.
  auto inputs = pinch_inputs(results, store, side);
  if (!inputs) co_return fail(std::move(inputs.error()));
  auto collecting = collect_pinch(context, *inputs);
  auto records = co_await std::move(collecting);
  if (!records) co_return fail(std::move(records.error()));
  FeedbackEvent solving = context.events.event("solving");
  solving.with_u32("imu_frames", static_cast<std::uint32_t>(records->size()));
  context.events.emit(solving);
  // Shared ownership serves two needs: `std::function` requires a copyable callable, and the job
  // must keep its inputs alive by itself rather than point into this coroutine's frame.
  auto shared = std::make_shared<std::pair<PinchInputs, std::vector<algorithms::PinchFrame>>>(
      std::move(*inputs), std::move(*records));
  std::function<Result<ImuMountStepResult, std::string>()> body = [shared] {
    const auto& [in, frames] = *shared;
    algorithms::ThumbPinchInput input;
    input.b_palm_planted = in.b_palm_planted;
    input.frames = frames;
    input.hand_model = in.hand_model;
    input.dt = kPinchDt;
    input.r_rx_imu = in.r_rx_imu;
    input.r_dh_imu = in.r_dh_imu;
    input.is_right = in.side == HandSide::Right;
    auto out = algorithms::solve_thumb_pinch(input);
    // A solver failure goes into the inner result, which leaves the run free to try the step
    // again.
    if (!out) return Result<ImuMountStepResult, std::string>(fail(std::move(out.error())));
    return Result<ImuMountStepResult, std::string>(
        ImuMountStepResult(PinchStepResult{std::move(*out)}));
  };
  auto task = await_blocking_job(std::move(body));
  auto job = co_await std::move(task);
  // Here the job itself failed, not the solver; this is an outer error and ends the run without
  // another attempt.
  if (!job) co_return fail(imu_mount_error(kImuMountSolveFailed, "solve task: " + job.error()));
  co_return std::move(*job);
}

// A finger or the palm: its rest-gated recording and its solve (the palm with gravity up).
asio::awaitable<StepAttempt> solve_rest_gated_step(ImuMountStepContext& context,
                                                   glove::ImuMountStep step,
                                                   const GravityRule& gravity, double rho) {
  auto collecting = collect_rest_gated_step(context);
  auto collection = co_await std::move(collecting);
  if (!collection) co_return fail(std::move(collection.error()));
  // Sent between recording and solving, so a listener can tell that the recording is over and how
  // many IMU samples it gave.
  FeedbackEvent solving = context.events.event("solving");
  solving.with_u32("imu_frames", static_cast<std::uint32_t>(collection->samples.size()));
  context.events.emit(solving);
  auto shared = std::make_shared<ImuMountCollection>(std::move(*collection));
  // The sign derived from the hand side or the override applies to finger steps only.
  const double g = step.kind == Kind::Palm ? 1.0 : gravity.sign;
  // Everything is captured by value, with the recording behind a shared pointer, so the job does
  // not depend on this coroutine's locals.
  std::function<Result<ImuMountStepResult, std::string>()> body = [shared, step, g, rho] {
    return solve_imu_mount_step(step, *shared, g, rho);
  };
  auto task = await_blocking_job(std::move(body));
  auto job = co_await std::move(task);
  if (!job) co_return fail(imu_mount_error(kImuMountSolveFailed, "solve task: " + job.error()));
  co_return std::move(*job);
}

// Every step's values and the run's metadata into the store, then saved; all or nothing: a
// value the store refuses, or a save that fails, leaves the store as it was, so that no later
// save of the store writes a mount that this run did not save.
Result<void, SdkError> store_imu_mount_results(SdkParamStore& store, std::string_view user_id,
                                               const ImuMountResults& results,
                                               const ImuMountRunFacts& facts,
                                               const json::Object& quality) {
  // Gathered completely before the store is touched, so that one `set_values` call carries the
  // rotations and the metadata together.
  std::vector<ParamEntry> entries;
  for (const auto& [name, result] : results) {
    for (auto& [key, value] : step_store_values(name, result)) {
      entries.emplace_back(std::move(key), std::make_unique<toml::array>(std::move(value)));
    }
  }
  // Must be read before `set_values`, which replaces the very entry whose older quality records
  // are merged in.
  const json::Value meta = imu_mount_meta(facts, quality, store.get_string("imu_mount.meta"));
  entries.emplace_back("imu_mount.meta",
                       std::make_unique<toml::value<std::string>>(json::to_compact(meta)));
  // Separates a failed save from a refused value; only the former gets the "save params: " prefix.
  bool save_failed = false;
  if (auto stored = store.set_values(user_id, entries, &save_failed); !stored) {
    const std::string& text = stored.error().text();
    return fail(imu_mount_error(kImuMountWriteFailed, save_failed ? "save params: " + text : text));
  }
  return {};
}

}  // namespace

// Drives the whole calibration. Invalid parameters, an unknown hand side or a missing user end it
// before the first recording, and an error at a later point leaves before or at the store write,
// so the results gathered so far are dropped.
asio::awaitable<Result<ActionOutcome, SdkError>> calibrate_imu_mount_run(ExecutorRun run) {
  using Out = Result<ActionOutcome, SdkError>;
  auto selected = read_imu_mount_selection(run.parameters);
  if (!selected) co_return Out(fail(std::move(selected.error())));
  ImuMountParams params = std::move(*selected);
  const OvixDevice device = run.device;
  auto side = imu_mount_hand_side(device.get<std::string>("hand_side"));
  if (!side) co_return Out(fail(std::move(side.error())));
  const GravityRule gravity = imu_mount_gravity(*side, params.grav_up_sign);
  if (auto timing = read_imu_mount_timing(run.parameters, params); !timing) {
    co_return Out(fail(std::move(timing.error())));
  }
  auto user = calibration_user(device);
  if (!user) co_return Out(fail(user.error().plain()));
  // Held by shared pointer for the whole run, since the store is used across suspensions and again
  // at the end.
  const std::shared_ptr<SdkParamStore> store = user->store;
  const std::string user_id = user->user_id;
  const std::string sn = device.serial_number();
  const std::vector<glove::ImuMountStep> plan = imu_mount_plan(params);
  const auto total = static_cast<std::uint32_t>(plan.size());
  const base::channel::CancellationToken cancel = run.cancellation;
  // Compares the store's current user with the one the run began with. Without it, a user switch
  // during a recording could put one person's calibration into another's parameters.
  const auto check_user = [&]() -> Result<void, SdkError> {
    if (auto same = store->ensure_user(user_id); !same) {
      return fail(imu_mount_error(kImuMountUserChanged, same.error().text()));
    }
    return {};
  };

  // Lives across the steps: the pinch reads the finger and palm results from here, and the finish
  // stores them.
  ImuMountResults results;
  for (std::uint32_t index = 0; index < total; ++index) {
    const glove::ImuMountStep step = plan[index];
    const std::string name(glove::step_name(step));
    const bool pinch = step.kind == Kind::ThumbPinch;
    // Has no condition of its own: a solved step breaks out, and an outer error or the last
    // allowed failure returns.
    for (std::uint32_t attempt = 1;; ++attempt) {
      // Built anew for each attempt, so a retry gets the full timeout instead of what the previous
      // attempt left over.
      ImuMountStepContext context(device);
      context.side = *side;
      context.events = StepEvents{step, index, total, run.progress};
      context.timeout_s = imu_mount_step_timeout_s(step, params.step_timeout_s);
      // The timeout is a floating-point number of seconds and has to be cast to the clock's own
      // duration before it can be added to a time point.
      context.deadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(context.timeout_s));
      // Derived from the run's token, so that cancelling the run reaches the recording in
      // progress.
      context.cancel = cancel.child_token();
      if (auto same = check_user(); !same) co_return Out(fail(std::move(same.error())));

      auto solving = pinch ? solve_pinch_step(context, results, *store, *side)
                           : solve_rest_gated_step(context, step, gravity, params.rho);
      auto attempted = co_await std::move(solving);
      // An outer failure, such as a recording that could not be completed, is final. Only a
      // solver's failure, held in the inner result, leads to another attempt.
      if (!attempted) co_return Out(fail(std::move(attempted.error())));
      Result<ImuMountStepResult, std::string> solved = std::move(*attempted);
      if (solved) {
        FeedbackEvent done = context.events.event("step_done");
        add_step_done_values(done, attempt, *solved);
        context.events.emit(done);
        // Stored under the step's name only after success, so later steps and the finish do not
        // see a failed attempt.
        results.insert_or_assign(name, std::move(*solved));
        break;
      }
      const std::string why = solved.error();
      OVIX_LOG_WARN(kImuMountLogTarget, "calibrate_imu_mount: step '{}' attempt {} failed: {}",
                    name, attempt, why);
      // Emitted for the last attempt too, before the run returns its error, so listeners see each
      // failed solve.
      FeedbackEvent failed = context.events.event("step_failed");
      failed.with_u32("attempt", attempt).with_string("message", why);
      context.events.emit(failed);
      // Attempts count from 1, so the step is tried at most `kImuMountAttempts` times.
      if (attempt >= kImuMountAttempts) {
        co_return Out(
            fail(imu_mount_error(kImuMountSolveFailed, fmt::format("step '{}' failed {} times: {}",
                                                                   name, kImuMountAttempts, why))));
      }
    }
  }

  // The finish: everything is written here or not at all.
  if (cancel.is_cancelled()) co_return Out(fail(imu_mount_cancelled()));
  // Repeated because the last step suspended after its own check, and the user may have changed in
  // the meantime.
  if (auto same = check_user(); !same) co_return Out(fail(std::move(same.error())));
  ImuMountRunFacts facts;
  facts.created = created_now();
  facts.sn = sn;
  // Turns finger indices into names, so the metadata can be read without the index table.
  for (std::size_t f : params.fingers) facts.fingers.emplace_back(kFingerNames[f]);
  facts.palm = params.palm;
  facts.thumb_pinch = params.thumb_pinch;
  facts.rho = params.rho;
  facts.gravity = gravity;
  // Computed once and used for both the stored metadata and the returned document, so the two
  // agree on this run's steps.
  const json::Object quality = imu_mount_quality(results);
  if (auto stored = store_imu_mount_results(*store, user_id, results, facts, quality); !stored) {
    co_return Out(fail(std::move(stored.error())));
  }
  OVIX_LOG_INFO(kImuMountLogTarget,
                "calibrate_imu_mount: imu_mount.* written for {} (user {}); running KF instances "
                "reload on next "
                "subscribe",
                sn, user_id);
  // Built only after the store call succeeded; a returned document therefore means that the values
  // were saved.
  const json::Value document = imu_mount_result_document(facts, user_id, results, quality);
  co_return Out(
      ActionOutcome(TextActionOutcome{std::string(kImuMountAction), json::to_compact(document)}));
}

}  // namespace ovix::sdk
