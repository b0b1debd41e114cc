/*
 * Holds the part of the typed device routines that does not depend on the value type. The check
 * runs before a typed stream is opened, the error mapping runs when the connection refuses that
 * stream, and the coroutine wraps a write that its caller has prepared but not yet started.
 */
#include "sdk/typed/typed_routines.hpp"

#include <optional>
#include <utility>

#include "base/log/log.hpp"
#include "client/error.hpp"
#include "client/manager/client_manager.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_paths.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/log_targets.hpp"

namespace ovix::sdk {

Result<void, SdkError> check_published_observation(const OvixDevice& device, std::string_view path,
                                                   std::uint16_t expected, bool accepts_any_raw) {
  OVIX_LOG_INFO(kDeviceTarget, "[{}] OBSERVE PUBLISHED {}", device.device_name(), path);
  if (auto ok = validate_topic_path(path); !ok) return fail(std::move(ok.error()));
  const std::optional<client::ResourceEntry> entry = device.find_resource(path);
  if (!entry) return fail(SdkError::path_not_found(std::string(path)));
  if ((entry->access & client::kAccessPub) == 0) {
    return fail(SdkError::access_denied(std::string(path), "PUB"));
  }
  // Raw little-endian payloads need no matching schema for a type that takes them; with another
  // encoding such a type still has to pass the id comparison below.
  const bool raw_any = accepts_any_raw && entry->encoding == client::PayloadEncoding::LeBytes;
  if (entry->schema_id != 0 && entry->schema_id != expected && !raw_any) {
    return fail(SdkError::schema_mismatch(expected, entry->schema_id, std::string(path)));
  }
  if (!device.connection()->is_zenoh_backend()) {
    return fail(SdkError::unsupported_operation(
        "published observation requires an existing shared Zenoh session"));
  }
  return {};
}

SdkError published_observation_error(client::ClientError error, std::string_view path) {
  if (error.kind() == client::ClientError::Kind::PathNotFound) {
    return SdkError::path_not_found(std::string(path));
  }
  return from_client_error(std::move(error));
}

// The device is held by reference and first read once the coroutine runs, so it has to live until
// then; path is owned by the coroutine frame.
asio::awaitable<Result<void, SdkError>> observed_set(
    const OvixDevice& device, std::string path,
    asio::awaitable<Result<void, client::ClientError>> write) {
  auto observation = begin_parameter_observation(device.param_observers(), path);
  Result<void, client::ClientError> sent = co_await std::move(write);
  Result<void, SdkError> result;
  // A failed write is stored and not returned here, so that the observation is finished on both
  // outcomes.
  if (!sent)
    result = fail(attach_param_path(from_client_error(std::move(sent.error())), path, "SET"));
  co_return finish_parameter_observation(std::move(observation), std::move(result));
}

}  // namespace ovix::sdk
