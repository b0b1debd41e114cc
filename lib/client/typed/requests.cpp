// The client manager's typed requests, instantiated once for the whole type table. Each looks
// the resource up, checks its declared schema, encodes or decodes by the resource's payload
// encoding and runs on a private copy of the connection's handles, so that no lock is held
// while the device answers. All but the encoding and decoding of the value is done by routines
// over bytes shared by every type; the per-type part stays small.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "client/request_frames.hpp"
#include "client/typed/instances.hpp"
#include "client/typed/payload_codec.hpp"
#include "client/typed/publisher.hpp"
#include "client/typed/stream.hpp"
#include "client/typed/traits.hpp"
#include "core/payload.hpp"
#include "core/schema/types.hpp"

namespace ovix::client {
namespace {

/// Schema id 0 declares no type and takes every T; the byte vector's exception is the caller's.
// Takes a `ResourceEntry` or the manager's `ResourceAddress` (its schema id and encoding).
template <class Entry>
Result<void, ClientError> check_schema(const Entry& entry, core::SchemaId expected, bool any_raw,
                                       std::string_view path) {
  if (entry.schema_id == 0 || entry.schema_id == expected) return {};
  if (any_raw && entry.encoding == PayloadEncoding::LeBytes) return {};
  return fail(ClientError::schema_mismatch(expected, entry.schema_id, std::string(path)));
}

template <class Entry>
std::uint8_t format_of(const Entry& entry) {
  return static_cast<std::uint8_t>(entry.encoding);
}

/// The compact form of a `set_async` value lives in a zeroed buffer of this size.
constexpr std::size_t kAsyncSetScratch = 2048;

}  // namespace

Result<std::span<const std::uint8_t>, ClientError> ClientManager::get_typed_payload(
    std::string_view path, std::uint16_t schema_id, bool any_raw, ReplyRoom& room,
    std::vector<std::uint8_t>& held, std::uint8_t& format) const {
  auto entry = find_resource_address(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (auto ok = check_schema(*entry, schema_id, any_raw, path); !ok) {
    return fail(std::move(ok.error()));
  }
  format = format_of(*entry);
  if (native_) {
    if (!native_->get) return fail(missing_operation("get"));
    auto payload = native_->get(path);
    if (!payload) return fail(std::move(payload.error()));
    held = std::move(*payload);
    return std::span<const std::uint8_t>(held);
  }
  // Decoded where the reply lies: a value that needs no heap gets none.
  return handles().protocol_get_value(entry->node_id, entry->resource_id, room);
}

template <class T>
Result<T, ClientError> ClientManager::get(std::string_view path) const {
  ReplyRoom room;
  std::vector<std::uint8_t> held;
  std::uint8_t format = 0;
  auto payload =
      get_typed_payload(path, core::schema_id_of<T>, kAcceptsAnyRawResource<T>, room, held, format);
  if (!payload) return fail(std::move(payload.error()));
  return decode_stream_payload<T>(*payload, format);
}

Result<void, ClientError> ClientManager::set_typed_payload(std::string_view path,
                                                           std::uint16_t schema_id, bool any_raw,
                                                           TypedEncode encode,
                                                           const void* value) const {
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (auto ok = check_schema(*entry, schema_id, any_raw, path); !ok) {
    return fail(std::move(ok.error()));
  }
  auto payload = encode(value, format_of(*entry));
  if (!payload) return fail(std::move(payload.error()));
  if (native_) {
    if (!native_->set) return fail(missing_operation("set"));
    return native_->set(path, *payload);
  }
  return handles().protocol_set(entry->node_id, entry->resource_id, *payload);
}

template <class T>
Result<void, ClientError> ClientManager::set(std::string_view path, T value) const {
  const TypedEncode encode = [](const void* v, std::uint8_t format) {
    return encode_stream_payload(*static_cast<const T*>(v), format);
  };
  return set_typed_payload(path, core::schema_id_of<T>, kAcceptsAnyRawResource<T>, encode, &value);
}

template <class T>
Result<std::vector<std::uint8_t>, ClientError> ClientManager::set_with_reply(std::string_view path,
                                                                             T value) const {
  static_assert(kHasSetWithReply<T>);
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (auto ok = check_schema(*entry, core::schema_id_of<T>, false, path); !ok) {
    return fail(std::move(ok.error()));
  }
  auto payload = encode_stream_payload(value, format_of(*entry));
  if (!payload) return fail(std::move(payload.error()));
  if (native_) {
    // A device reached through a session answers over the session's call; a native driver
    // has no reply path and is not called.
    if (!zenoh_) return fail(ClientError::unsupported("SET reply over Native backend"));
    if (!native_->call) return fail(missing_operation("call"));
    return native_->call(path, *payload);
  }
  return handles().protocol_call(entry->node_id, entry->resource_id, *payload);
}

Result<StreamHandle, ClientError> ClientManager::subscribe_typed_payload(std::string_view path,
                                                                         std::uint16_t schema_id,
                                                                         bool any_raw) const {
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (auto ok = check_schema(*entry, schema_id, any_raw, path); !ok) {
    return fail(std::move(ok.error()));
  }
  if (native_) {
    // The native driver ends its streams itself: the handle has nothing to cancel.
    if (!native_->subscribe) return fail(missing_operation("subscribe"));
    auto receiver = native_->subscribe(path);
    if (!receiver) return fail(std::move(receiver.error()));
    return StreamHandle(std::move(*receiver), std::nullopt, 0, format_of(*entry));
  }
  auto h = handles();
  auto opened = h.protocol_subscribe(entry->node_id, entry->resource_id, entry->path);
  if (!opened) return fail(std::move(opened.error()));
  return StreamHandle(std::move(opened->second), h.streams()->cancel_sender(), opened->first,
                      format_of(*entry));
}

template <class T>
Result<TypedStream<T>, ClientError> ClientManager::subscribe(std::string_view path) const {
  auto opened = subscribe_typed_payload(path, core::schema_id_of<T>, kAcceptsAnyRawResource<T>);
  if (!opened) return fail(std::move(opened.error()));
  return TypedStream<T>(std::move(*opened));
}

template <class T>
Result<Publisher<T>, ClientError> ClientManager::publisher(std::string_view path) const {
  static_assert(kHasTypedPublisher<T>);
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (auto ok = check_schema(*entry, core::schema_id_of<T>, false, path); !ok) {
    return fail(std::move(ok.error()));
  }
  if (native_) {
    // A device reached through a session: the backend's raw publication; nothing is sent yet.
    if (zenoh_ && native_->publish) {
      return Publisher<T>(native_, std::string(path), format_of(*entry));
    }
    return fail(ClientError::protocol(
        fmt::format("Typed publish not supported on {} backend, use publish_raw() instead",
                    zenoh_ ? "Zenoh" : "Native")));
  }
  auto h = handles();
  auto opened = h.protocol_publish(entry->node_id, entry->resource_id, entry->path);
  if (!opened) return fail(std::move(opened.error()));
  return Publisher<T>(h.streams(), *opened, format_of(*entry));
}

namespace {
/// A SET that failed before it was sent.
asio::awaitable<Result<void, ClientError>> failed_set(ClientError error) {
  co_return fail(std::move(error));
}

/// The native backend's SET of `body` at `path`, made when awaited.
asio::awaitable<Result<void, ClientError>> native_set(std::shared_ptr<NativeBackend> native,
                                                      std::string path,
                                                      std::vector<std::uint8_t> body) {
  co_return native->set(path, body);
}

/// A SET's reply: a SET reply whose status is 0.
Result<void, ClientError> set_outcome(const Result<MessageManager::HeldReply, ClientError>& reply) {
  if (!reply) return fail(reply.error());
  const core::FrameView& answer = reply->view();
  if (answer.header.msg_type != core::MsgType::SET_RESP) {
    return fail(
        ClientError::protocol(fmt::format("Unexpected response type: expected {:#x}, got {:#x}",
                                          static_cast<unsigned>(core::MsgType::SET_RESP),
                                          static_cast<unsigned>(answer.header.msg_type))));
  }
  auto prefix = core::parse_reply_prefix(answer.payload);
  if (!prefix) return fail(ClientError::deserialize_error());
  if (prefix->status != 0)
    return fail(ClientError::protocol(fmt::format("Server error: {}", prefix->status)));
  return {};
}

asio::awaitable<Result<void, ClientError>> set_reply(
    asio::awaitable<Result<MessageManager::HeldReply, ClientError>> exchange) {
  const auto reply = co_await std::move(exchange);
  co_return set_outcome(reply);
}
}  // namespace

// Not coroutines: the value is put in its compact form at once, in a buffer on this stack, and
// the request is looked up, numbered and encoded at the call too; only the exchange and the
// check of its reply wait (and a native backend's SET, made when awaited).
template <class T>
asio::awaitable<Result<void, ClientError>> ClientManager::set_async(
    std::string path, const T& value,
    std::optional<std::chrono::steady_clock::time_point> until) const {
  std::array<std::uint8_t, kAsyncSetScratch> scratch{};
  auto written = core::compact_encode(value, std::span<std::uint8_t>(scratch));
  std::optional<std::span<const std::uint8_t>> body;
  if (written) body = std::span<const std::uint8_t>(scratch.data(), *written);
  return set_async_compact(std::move(path), body, until);
}

asio::awaitable<Result<void, ClientError>> ClientManager::set_async_compact(
    std::string path, std::optional<std::span<const std::uint8_t>> body,
    std::optional<std::chrono::steady_clock::time_point> until) const {
  if (!body) return failed_set(ClientError::serialize_error());
  auto entry = find_resource_info(path);
  if (!entry) return failed_set(ClientError::path_not_found(path));
  if (native_) {
    if (!native_->set) return failed_set(missing_operation("set"));
    return native_set(native_, std::move(path),
                      std::vector<std::uint8_t>(body->begin(), body->end()));
  }

  std::optional<std::uint32_t> session;
  std::optional<MessageManager> messages;
  {
    std::shared_lock guard(connection_lock_);
    if (connection_->protocol_is_connected()) session = connection_->established_session_id();
    if (session) messages = connection_->clone_connection_handles().messages();
  }
  if (!session) return failed_set(ClientError(SessionError::not_established()));

  auto frame = build_request_frame(*session, entry->node_id, 0, entry->resource_id, *body);
  if (!frame) return failed_set(ClientError::protocol(fmt::format("{}", frame.error())));
  return set_reply(
      messages->request_held(*frame, until.value_or(std::chrono::steady_clock::time_point::max())));
}

OVIX_TYPED_INSTANCES(EmitTypedRequests, core::SchemaTypes, &ClientManager::get<T>,
                     &ClientManager::set<T>, &ClientManager::subscribe<T>,
                     &ClientManager::set_async<T>);

template Result<std::vector<std::uint8_t>, ClientError>
    ClientManager::set_with_reply<core::ControlModeVec>(std::string_view,
                                                        core::ControlModeVec) const;
template Result<Publisher<core::JointCommandFrame>, ClientError>
    ClientManager::publisher<core::JointCommandFrame>(std::string_view) const;

}  // namespace ovix::client
