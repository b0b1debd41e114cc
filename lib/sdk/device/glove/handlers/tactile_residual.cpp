/*
 * Turns each raw tactile frame into a residual, using a per-device contact model and, when it is
 * fresh enough, the hand's posture from a shared registry. A frame is decoded and its length
 * checked before the model is polled and the pipeline stepped. The result goes into the residual
 * registry and out to the subscribers as the same object. A refused model sets a flag that stops
 * output until a later poll loads a usable one. Refusals are also kept in a note, which is cleared
 * when a frame passes both checks, when a model is reloaded and at the end.
 */
#include "sdk/device/glove/handlers/tactile_residual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "tactile_calibrator/loader.hpp"

namespace ovix::sdk::glove {
namespace {

// The model of `dir`: the trained one, the default one for no model, or the refusal.
Result<tactile::ContactModel, tactile::CalibratorError> load_model(
    const std::optional<std::filesystem::path>& dir) {
  // The result wraps an optional, so an error has to be ruled out before the inner value is
  // tested: an empty one means no trained model.
  auto loaded = tactile::load_contact_model(dir);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return tactile::default_contact_model();
  return std::move(**loaded);
}

// Runs while the handler's members are being initialised and writes to two of them through
// references. After a refusal it still returns the default model, because the pipeline needs one
// to be built; the flag keeps that model from being used on frames.
tactile::ContactModel initial_model(const HandlerContext& ctx,
                                    const std::optional<std::filesystem::path>& dir,
                                    bool& incompatible, RefusalNote& refusal) {
  auto loaded = load_model(dir);
  if (loaded) return std::move(*loaded);
  const std::string text = fmt::format(
      "tactile_residual: contact model INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). "
      "Fail-closed: NOT publishing residual until a 744-dim contact model is provided (no "
      "all-zero 'no contact' output).",
      ctx.serial, loaded.error().to_string(), kTactileTaxels);
  OVIX_LOG_ERROR(kTactileResidualTarget, "{}", text);
  refusal.set_once([&] { return text; });
  incompatible = true;
  return tactile::default_contact_model();
}

std::uint64_t steady_micros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::optional<std::array<double, 20>> pose_state_for(const core::HandJointAngles& angles,
                                                     std::uint64_t frame_us) {
  const std::uint64_t pose_us = angles.header.timestamp_us;
  // A time of 0 means no stamp, and no age can be worked out from it.
  if (frame_us == 0 || pose_us == 0) return std::nullopt;
  // The comparison keeps the unsigned subtraction from wrapping for a later posture. For a frame
  // at 1'000'000, a posture at 850'000 has age 150'000 and is used, one at 849'999 is not, and one
  // at 1'200'000 counts as age 0.
  const std::uint64_t age = pose_us > frame_us ? 0 : frame_us - pose_us;
  if (age > kPoseFreshnessUs || angles.fingers.size() < 5) return std::nullopt;
  std::array<double, 20> out{};
  for (std::size_t f = 0; f < 5; ++f) {
    // Four slots per finger: finger 2, angle 3 lands in slot 11.
    for (std::size_t j = 0; j < 4; ++j) out[f * 4 + j] = angles.fingers[f].angles[j];
  }
  return out;
}

TactileResidualHandler::TactileResidualHandler(const HandlerContext& ctx, MicrosClock clock)
    : ctx_(ctx),
      refusal_(ctx.serial, ctx.topic),
      pipeline_(initial_model(ctx, tactile_model_dir(*ctx.store), incompatible_, refusal_)),
      poll_(tactile_model_poll(ctx.store, tactile_model_dir(*ctx.store))),
      clock_(clock ? std::move(clock) : MicrosClock(steady_micros)) {}

// Replaces the whole pipeline when a changed model loads, so nothing of the old one carries over.
// If the load is refused, the current pipeline and the incompatible flag both stay as they were.
void TactileResidualHandler::poll_model() {
  auto changed = poll_.on_frame();
  if (!changed) return;
  auto loaded = load_model(changed->dir);
  if (!loaded) {
    OVIX_LOG_WARN_LIMITED(
        warnings_, base::log::RateLimiter::Clock::now(), kTactileResidualTarget,
        "tactile_residual: model reload rejected; will retry after the next poll");
    return;
  }
  pipeline_ = tactile::ResidualPipeline(std::move(*loaded));
  incompatible_ = false;
  refusal_.clear();
  OVIX_LOG_INFO(kTactileResidualTarget,
                "tactile_residual: reloaded contact model for sn={} from {}", ctx_.serial,
                changed->dir ? changed->dir->string() : std::string("<none>"));
  // Remembered only after a successful load, so a rejected change is not recorded as the loaded
  // one. It comes after the log line, which still reads the directory.
  poll_.remember(std::move(*changed));
}

// Sums up step times and logs once per window, then starts afresh. The average is a whole-number
// division: 12'060 us over 120 steps is logged as 100.
void TactileResidualHandler::time_step(std::uint64_t micros) {
  total_us_ += micros;
  max_us_ = std::max(max_us_, micros);
  if (++steps_ < kTimingWindow) return;
  OVIX_LOG_DEBUG(kTactileResidualTarget, "tactile_residual step timing (n={}): avg={}us max={}us",
                 kTimingWindow, total_us_ / kTimingWindow, max_us_);
  total_us_ = max_us_ = steps_ = 0;
}

OutputBytes TactileResidualHandler::on_message(const HubMessage& message) {
  auto frame = core::compact_decode<core::TactileFrame>(*message);
  if (!frame) {
    OVIX_LOG_WARN_LIMITED(warnings_, base::log::RateLimiter::Clock::now(), kTactileResidualTarget,
                          "tactile_residual: failed to deserialize TactileFrame: {}",
                          core::to_string(frame.error()));
    return std::nullopt;
  }
  if (!check_tactile_len("tactile", core::TactileFrame::kSchemaId, frame->data.size(),
                         ctx_.serial)) {
    refusal_.set_once([&] {
      return tactile_len_refusal("tactile", core::TactileFrame::kSchemaId, frame->data.size(),
                                 ctx_.serial);
    });
    return std::nullopt;
  }
  std::optional<std::array<double, 20>> pose;
  if (auto angles = pose_state_registry().get(ctx_.serial)) {
    pose = pose_state_for(*angles, frame->header.timestamp_us);
  }
  // Has to come before the flag is tested; otherwise an incompatible handler would never poll
  // again and could not recover.
  poll_model();
  if (incompatible_) return std::nullopt;
  // Reached only with a good length and a usable model, so it lifts an earlier length refusal
  // while a model refusal outlasts the return above.
  refusal_.clear();

  const std::uint64_t start = clock_();
  auto step = pipeline_.step(frame->data, pose, frame->header.timestamp_us);
  tactile::ResidualOutput result =
      step ? std::move(*step) : tactile::fallback_residual_output(frame->data);
  const std::uint64_t end = clock_();
  // A clock passed in by the caller may step back; the difference then counts as 0 instead of
  // wrapping.
  time_step(end > start ? end - start : 0);

  auto out = std::make_shared<core::TactileResidual>();
  out->header = frame->header;
  out->data = std::move(result.z);
  std::shared_ptr<const core::TactileResidual> stored = out;
  residual_registry().set(ctx_.serial, stored);
  // Keeps the very pointer given to the registry, which is what the removal at the end compares.
  stored_ = std::move(stored);
  return output_of(*stored_);
}

void TactileResidualHandler::on_end() {
  // Nothing is stored if no frame was published. Passing its own pointer keeps the handler from
  // removing an entry that has since been replaced.
  if (stored_) residual_registry().remove_if_same(ctx_.serial, stored_);
  refusal_.clear();
}

VirtualHandlerSpawnFn tactile_residual_handler() {
  return input_handler("tactile_residual", 16,
                       [](const HandlerContext& ctx) { return TactileResidualHandler(ctx); });
}

}  // namespace ovix::sdk::glove
