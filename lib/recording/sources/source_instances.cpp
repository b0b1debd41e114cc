// The recording sources of every recordable type and the schema-id table of the three opens,
// compiled once here. Per type this holds only the decode, the JSON text, the drain and the
// typed open; the typed routines they call are compiled once in the SDK.

#include <memory>
#include <utility>

#include "base/log/log.hpp"
#include "recording/sources/open.hpp"
#include "recording/sources/recordable.hpp"
#include "recording/sources/sources_impl.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/typed/typed_routines.hpp"

namespace ovix::recording {
namespace {

static_assert(kRecordableCount == 138, "the recordable set has 138 types");

template <class Source, class Typed>
Result<RecordingSourcePtr, RecorderError> make_source(Typed typed) {
  if (!typed) return fail(RecorderError::sdk(std::move(typed.error())));
  return RecordingSourcePtr(std::make_unique<Source>(std::move(*typed)));
}

// Calls `open(TypeTag<T>{})` for the recordable type of `schema_id`; `UnsupportedSchema`, after
// `refused`, for any other id.
template <class Open, class Refused>
Result<RecordingSourcePtr, RecorderError> dispatch(std::uint16_t schema_id, Open&& open,
                                                   Refused&& refused) {
  std::optional<Result<RecordingSourcePtr, RecorderError>> opened;
  visit_recordable(schema_id, [&](auto tag) { opened.emplace(open(tag)); });
  if (opened) return std::move(*opened);
  refused();
  return fail(RecorderError::unsupported_schema(schema_id));
}

}  // namespace

Result<RecordingSourcePtr, RecorderError> open_recording_subscription(const sdk::OvixDevice& device,
                                                                      std::uint16_t schema_id,
                                                                      std::string_view topic) {
  return dispatch(
      schema_id,
      [&](auto tag) {
        using T = typename decltype(tag)::type;
        return make_source<SubscriptionSource<T>>(device.subscribe<T>(topic));
      },
      [&] {
        OVIX_LOG_ERROR(kSchemaDispatchTarget,
                       "Unsupported schema ID for recording subscription schema_id={}", schema_id);
      });
}

Result<RecordingSourcePtr, RecorderError> open_global_recording_subscription(
    sdk::SdkManager& manager, std::uint16_t schema_id, std::string_view topic) {
  return dispatch(
      schema_id,
      [&](auto tag) {
        using T = typename decltype(tag)::type;
        return make_source<SubscriptionSource<T>>(sdk::subscribe_global<T>(manager, topic));
      },
      [&] {
        OVIX_LOG_ERROR(kSchemaDispatchTarget,
                       "Unsupported schema ID for global recording subscription schema_id={}",
                       schema_id);
      });
}

Result<RecordingSourcePtr, RecorderError> open_global_recording_subscription(
    std::uint16_t schema_id, std::string_view topic) {
  return open_global_recording_subscription(sdk::SdkManager::global(), schema_id, topic);
}

Result<RecordingSourcePtr, RecorderError> open_recording_published_observation(
    const sdk::OvixDevice& device, std::uint16_t schema_id, std::string_view topic) {
  return dispatch(
      schema_id,
      [&](auto tag) {
        using T = typename decltype(tag)::type;
        return make_source<PublishedObservationSource<T>>(sdk::observe_published<T>(device, topic));
      },
      [] {});
}

}  // namespace ovix::recording
