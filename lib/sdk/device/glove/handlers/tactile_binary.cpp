/*
 * Turns the newest tactile residual of a glove into contact decisions, once per trigger. The
 * constructor loads the calibration, and poll_model swaps in a changed one while messages flow. A
 * refused calibration at start sets incompatible_, which blocks output until a later reload
 * succeeds. The residual comes from the shared registry, so the residual handler has to store it
 * before the trigger arrives.
 */
#include "sdk/device/glove/handlers/tactile_binary.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "tactile_calibrator/loader.hpp"

namespace ovix::sdk::glove {
namespace {

// The calibration of `dir`: the model's, the default one for no model, or the refusal.
Result<tactile::ContactParams, tactile::CalibratorError> load_calibration(
    const std::optional<std::filesystem::path>& dir) {
  // Success has two forms: a model, or an empty optional when there is none. Only the error case
  // counts as incompatible.
  auto loaded = tactile::load_contact_params(dir);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return tactile::default_contact_params();
  return std::move(**loaded);
}

}  // namespace

TactileBinaryHandler::TactileBinaryHandler(const HandlerContext& ctx)
    : ctx_(ctx),
      params_(tactile::default_contact_params()),
      detector_(params_),
      poll_(tactile_model_poll(ctx.store, std::nullopt)),
      refusal_(ctx.serial, ctx.topic) {
  auto dir = tactile_model_dir(*ctx_.store);
  auto loaded = load_calibration(dir);
  if (loaded) {
    params_ = std::move(*loaded);
    detector_.set_params(params_);
  } else {
    const std::string text = fmt::format(
        "tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). "
        "Fail-closed: NOT publishing binary until a 744-dim contact model is provided (no all-zero "
        "'no contact' output).",
        ctx_.serial, loaded.error().to_string(), kTactileTaxels);
    OVIX_LOG_ERROR(kTactileBinaryTarget, "{}", text);
    refusal_.set_once([&] { return text; });
    incompatible_ = true;
  }
  // The poll gets its directory last because the load above still needed it, and gets it after a
  // refused load too, so that a repaired model can be noticed.
  poll_ = tactile_model_poll(ctx_.store, std::move(dir));
}

void TactileBinaryHandler::poll_model() {
  auto changed = poll_.on_frame();
  if (!changed) return;
  auto loaded = load_calibration(changed->dir);
  if (!loaded) {
    OVIX_LOG_WARN_LIMITED(warnings_, base::log::RateLimiter::Clock::now(), kTactileBinaryTarget,
                          "tactile_binary: model reload rejected; will retry after the next poll");
    // Leaving before remember() keeps the change pending, so the next poll tries again. The
    // calibration in use and incompatible_ stay as they were.
    return;
  }
  params_ = std::move(*loaded);
  detector_.set_params(params_);
  incompatible_ = false;
  refusal_.clear();
  OVIX_LOG_INFO(kTactileBinaryTarget, "tactile_binary: reloaded calibration for sn={} from {}",
                ctx_.serial, changed->dir ? changed->dir->string() : std::string("<none>"));
  // This moves from changed, so it must follow the log line that reads changed->dir.
  poll_.remember(std::move(*changed));
}

OutputBytes TactileBinaryHandler::on_message(const HubMessage&) {
  auto residual = residual_registry().get(ctx_.serial);
  if (!residual) return std::nullopt;
  if (!check_tactile_len("tactile_binary", core::TactileBinary::kSchemaId, residual->data.size(),
                         ctx_.serial)) {
    refusal_.set_once([&] {
      return tactile_len_refusal("tactile_binary", core::TactileBinary::kSchemaId,
                                 residual->data.size(), ctx_.serial);
    });
    return std::nullopt;
  }
  // Polling has to come before the incompatible_ test, or a refused handler could never recover.
  poll_model();
  if (incompatible_) return std::nullopt;
  refusal_.clear();
  // The counter starts at 10, so the first frame reads the store. Frames 2 to 10 count 1 to 9, and
  // frame 11 reaches 10 and reads again. Frames that returned earlier are not counted.
  if (++sensitivity_counter_ > 9) {
    last_sensitivity_ = read_tactile_sensitivity(*ctx_.store);
    sensitivity_counter_ = 0;
  }
  detector_.set_sensitivity(effective_tactile_sensitivity(last_sensitivity_));
  core::TactileBinary out;
  out.header = residual->header;
  out.data = detector_.detect(residual->data);
  return output_of(out);
}

void TactileBinaryHandler::on_end() { refusal_.clear(); }

VirtualHandlerSpawnFn tactile_binary_handler() {
  return input_handler("tactile_binary", 16,
                       [](const HandlerContext& ctx) { return TactileBinaryHandler(ctx); });
}

}  // namespace ovix::sdk::glove
