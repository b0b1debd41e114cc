#pragma once

// The fingertip tactile modules of the second-generation hand: which ones are online, their
// zero calibration, and the query of a module's sensor type and calibration state.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

class OvixDevice;

/// The five fingers in the hand's order; each carries one tactile module at its tip.
enum class Finger : std::uint8_t { Thumb, Index, Middle, Ring, Pinky };
inline constexpr std::array<Finger, 5> kAllFingers = {Finger::Thumb, Finger::Index, Finger::Middle,
                                                      Finger::Ring, Finger::Pinky};

/// A module's answer to the status query: its sensor type and its state, each 0 or 1.
struct TactileStatus {
  std::uint8_t type = 0;
  std::uint8_t state = 0;
  friend bool operator==(const TactileStatus&, const TactileStatus&) = default;
};

/// The name of a module's sensor type: 0 "standard" (the fingers'), 1 "thumb".
std::string_view tactile_model_name(std::uint8_t type) noexcept;

/// The reads of a tactile status query before it gives up: 50, 20 ms apart.
inline constexpr unsigned kTactileStatusReads = 50;
inline constexpr std::chrono::milliseconds kTactileStatusPoll{20};
/// The state a module reports while its answer to the query is not ready.
inline constexpr std::uint8_t kTactileStatePending = 255;

/// What the tactile operations use of a hand: whether the device has a resource, typed reads,
/// an ACTION by path, and the wait between two status reads.
struct TactileAccess {
  std::function<bool(std::string_view path)> has_resource;
  std::function<Result<std::uint8_t, SdkError>(std::string_view path)> read_u8;
  std::function<Result<std::uint16_t, SdkError>(std::string_view path)> read_u16;
  std::function<Result<std::uint32_t, SdkError>(std::string_view path)> read_u32;
  std::function<Result<void, SdkError>(std::string_view path)> execute;
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The access of a hand's device handle (typed GETs, the handle's ACTION, a thread sleep).
TactileAccess tactile_access(const OvixDevice& hand);

/// A tactile module's device error: `NodeOffline` becomes `TactileOffline` naming the
/// finger; any other error is wrapped as it is.
HandError tactile_error(SdkError error, Finger finger);

/// The modules online, in finger order: from the "tactile_online" mask (bits 0-4) when the
/// device has that resource, else from the "node_online" mask (bits 5f + 4).
Result<std::array<bool, 5>, HandError> tactile_online(const TactileAccess& hand);

/// Starts the zero calibration of one finger's module ("{finger}/tactile/tactile_calibrate").
Result<void, HandError> calibrate_fingertip_tactile(const TactileAccess& hand, Finger finger);

/// The same for the five fingers in order, stopping at the first failure.
Result<void, HandError> calibrate_all_fingertip_tactile(const TactileAccess& hand);

/// Asks one module for its status ("tactile_query_status"), reads "tactile_state" until it is
/// no longer pending (at most 50 reads, 20 ms apart), then "tactile_type". A state or type
/// other than 0 or 1 is `TactileStatusInvalid`; a state still pending after the last read is
/// `TactileStatusTimeout`.
Result<TactileStatus, HandError> query_tactile_status(const TactileAccess& hand, Finger finger);

}  // namespace ovix::sdk
