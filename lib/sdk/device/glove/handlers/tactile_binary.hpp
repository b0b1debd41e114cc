#pragma once

// The glove's `tactile_binary` topic: on each `tactile_residual` message, the newest residual
// of the device (from the residual registry) turned into per-taxel contact decisions with the
// device's contact calibration and the user's sensitivity. Fail-closed: while the installed
// model is incompatible nothing is published.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/log/rate_limit.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"
#include "sdk/device/glove/handlers/tactile_model.hpp"
#include "sdk/subscription_hub/handler_refusals.hpp"
#include "tactile_calibrator/pipeline.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kTactileBinaryTarget =
    "ovix_sdk::devices::ovix_glove::handlers::tactile_binary";

class TactileBinaryHandler {
 public:
  static constexpr HandlerTexts kTexts{kTactileBinaryTarget,
                                       "tactile_binary handler lagged {} messages",
                                       "tactile_binary handler: source closed",
                                       "tactile_binary handler lagged {} messages while draining"};
  static constexpr Intake kIntake = Intake::DrainToLatest;

  explicit TactileBinaryHandler(const HandlerContext& ctx);

  /// The trigger's content is not read.
  OutputBytes on_message(const HubMessage& message);
  void on_end();

  bool incompatible() const { return incompatible_; }
  /// The multiplier in use (after the clamp).
  float sensitivity() const { return detector_.sensitivity(); }

 private:
  void poll_model();

  HandlerContext ctx_;
  tactile::ContactParams params_;
  tactile::BinaryContactDetector detector_;
  bool incompatible_ = false;
  ModelReloadCheck poll_;
  RefusalNote refusal_;
  unsigned sensitivity_counter_ = 10;
  float last_sensitivity_ = 1.0f;
  base::log::RateLimiter warnings_;
};

VirtualHandlerSpawnFn tactile_binary_handler();

}  // namespace ovix::sdk::glove
