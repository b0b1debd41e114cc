#pragma once

// A channel's recording source by its schema id: the three kinds of open, one table of the
// recordable types behind all three. An id outside the recordable set is refused with
// `UnsupportedSchema`; a failure of the typed open is returned unchanged inside `Sdk`. Nothing
// here checks the topic or the device: the typed opens do.

#include <cstdint>
#include <string_view>

#include "recording/sources/recording_source.hpp"

namespace ovix::sdk {
class OvixDevice;
class SdkManager;
}  // namespace ovix::sdk

namespace ovix::recording {

/// A subscription source over `device.subscribe<T>(topic)`. A refused id logs the error event
/// "Unsupported schema ID for recording subscription schema_id={}".
Result<RecordingSourcePtr, RecorderError> open_recording_subscription(const sdk::OvixDevice& device,
                                                                      std::uint16_t schema_id,
                                                                      std::string_view topic);

/// A subscription source over `subscribe_global<T>(manager, topic)`, a device-independent topic
/// under the device name "__global__". A refused id logs the error event "Unsupported schema ID
/// for global recording subscription schema_id={}".
Result<RecordingSourcePtr, RecorderError> open_global_recording_subscription(
    sdk::SdkManager& manager, std::uint16_t schema_id, std::string_view topic);
/// The same through the process-wide manager (`SdkManager::global`, created on first use).
Result<RecordingSourcePtr, RecorderError> open_global_recording_subscription(
    std::uint16_t schema_id, std::string_view topic);

/// A published-observation source over `observe_published<T>(device, topic)`. A refused id
/// logs nothing.
Result<RecordingSourcePtr, RecorderError> open_recording_published_observation(
    const sdk::OvixDevice& device, std::uint16_t schema_id, std::string_view topic);

}  // namespace ovix::recording
