/*
 * Carries out resource operations for one device over either its own ProtocolConnection or a
 * NativeBackend of optional callables, which also serves Zenoh. A path is looked up in the
 * capability table first; the entry found then goes to the backend, or its node and resource ids
 * go out through connection handles. The table comes from the backend at construction or from
 * negotiate_capabilities, which must succeed before paths resolve on a device connection.
 * connection_lock_ guards the connection pointer and capability_lock_ the table with its caches.
 * Closing takes two steps: prepare_close, then close_backend with the handles it returned.
 */
#include "client/manager/client_manager.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/request_frames.hpp"
#include "core/capability.hpp"
#include "core/compact/compact.hpp"
#include "core/payload.hpp"
#include "core/schema/types/device_info.hpp"
#include "core/status.hpp"

namespace ovix::client {
namespace {
// The page index travels in one byte, so 256 requests cover indexes 0 to 255 and the narrowing
// cast in the fetch loop loses nothing.
constexpr std::size_t kMaxCapabilityPages = 256;

ClientError deserialize() { return ClientError(ProtocolError::deserialize_error()); }
ClientError serialize() { return ClientError(ProtocolError::serialize_error()); }

/// Decodes a compact-encoded value of the whole payload; bytes after it are ignored.
template <class T>
Result<T, ClientError> decode_compact(std::span<const std::uint8_t> in) {
  auto v = core::compact_decode<T>(in);
  if (!v) return fail(deserialize());
  return std::move(*v);
}
}  // namespace

// ---- manager -------------------------------------------------------------------------------

ClientManager::ClientManager(std::unique_ptr<ProtocolConnection> connection, std::string alias,
                             std::string serial_number, DeviceInfo device)
    : connection_(std::move(connection)),
      alias_(std::move(alias)),
      serial_number_(std::move(serial_number)),
      device_(std::move(device)),
      firmware_version_(device_.firmware_version.value_or("")),
      device_type_(device_.device_type),
      handedness_(device_.handedness) {}

ClientManager::ClientManager(std::shared_ptr<NativeBackend> native, std::string alias,
                             std::string serial_number, DeviceInfo device)
    : alias_(std::move(alias)),
      serial_number_(std::move(serial_number)),
      device_(std::move(device)),
      native_(std::move(native)),
      firmware_version_(device_.firmware_version.value_or("")),
      device_type_(device_.device_type),
      handedness_(device_.handedness) {
  // Reads the member, since the parameter was moved from above. Without a capability_table
  // callable the table stays empty, and path lookups then fail with path_not_found.
  if (native_->capability_table) capabilities_ = native_->capability_table();
}

std::shared_ptr<ClientManager> ClientManager::new_zenoh(std::string alias,
                                                        std::string serial_number,
                                                        DeviceInfo device,
                                                        std::shared_ptr<NativeBackend> backend,
                                                        bool default_port) {
  auto manager = std::shared_ptr<ClientManager>(new ClientManager(
      std::move(backend), std::move(alias), std::move(serial_number), std::move(device)));
  // A Zenoh manager has native_ set as well, so a plain test of native_ covers both kinds. Where
  // Zenoh behaves differently, as in heartbeat_timeout_ms and set_stream_rate, zenoh_ has to be
  // consulted too.
  manager->zenoh_ = true;
  manager->default_port_ = default_port;
  return manager;
}

std::shared_ptr<ClientManager> ClientManager::new_native(std::string alias,
                                                         std::string serial_number,
                                                         DeviceInfo device,
                                                         std::shared_ptr<NativeBackend> backend) {
  return std::shared_ptr<ClientManager>(new ClientManager(
      std::move(backend), std::move(alias), std::move(serial_number), std::move(device)));
}

// Operations of a NativeBackend may be empty, so callers test one before using it and return this
// error instead, for example "Zenoh backend has no get operation".
ClientError ClientManager::missing_operation(std::string_view name) const {
  return ClientError::unsupported(
      fmt::format("{} backend has no {} operation", zenoh_ ? "Zenoh" : "native", name));
}

// The lock covers only the copying of the handles. Requests then run on the copy, so a slow device
// does not keep prepare_close waiting for the exclusive lock. Callers must have dealt with native_
// first, because connection_ is null there.
ConnectionHandles ClientManager::handles() const {
  std::shared_lock guard(connection_lock_);
  return connection_->clone_connection_handles();
}

// Returns a copy because the entry found points into the table, which a new negotiation replaces
// as soon as the lock is free.
std::optional<ResourceEntry> ClientManager::find_resource_info(std::string_view path) const {
  std::shared_lock guard(capability_lock_);
  const ResourceEntry* e = find_capability_entry(capabilities_, path);
  if (e == nullptr) return std::nullopt;
  return *e;
}

std::vector<ResourceEntry> ClientManager::list_resource_infos() const {
  std::shared_lock guard(capability_lock_);
  return capabilities_.resources;
}

// The pointer is good only while the returned lock is held. The holder must not call something
// that writes the table on the same thread, such as rate_capabilities with an empty cache, since
// that would wait for the holder's own lock.
std::pair<std::shared_lock<std::shared_mutex>, const CapabilityTable*>
ClientManager::read_capability_state() const {
  return {std::shared_lock(capability_lock_), &capabilities_};
}

// A native backend that supplies no is_open counts as not connected.
bool ClientManager::backend_is_connected() const {
  if (native_) return native_->is_open && native_->is_open();
  std::shared_lock guard(connection_lock_);
  return connection_ && connection_->protocol_is_connected();
}

// Separates a link that went away by itself from one being closed on purpose. A native backend is
// lost when is_open says false and prepare_close has not run; one without is_open never counts as
// lost.
bool ClientManager::backend_link_lost() const {
  if (native_) {
    // Read after the state it explains: a close under way was marked before it began.
    if (!native_->is_open || native_->is_open()) return false;
    return !closing_.load();
  }
  std::shared_lock guard(connection_lock_);
  return connection_ && connection_->session_lost();
}

// Copies just the fields a request needs and leaves the path string behind, which spares a GET the
// copy of a whole entry.
std::optional<ClientManager::ResourceAddress> ClientManager::find_resource_address(
    std::string_view path) const {
  std::shared_lock guard(capability_lock_);
  const ResourceEntry* e = find_capability_entry(capabilities_, path);
  if (e == nullptr) return std::nullopt;
  return ResourceAddress{e->node_id, e->resource_id, e->schema_id, e->encoding};
}

// The path is resolved before the backend is asked, so an unknown path gives path_not_found even
// where get is missing. Access rights are not checked here: a GET of the subscribe-only glove/imu
// goes to the device, which answers with Access denied (0x0004).
Result<std::vector<std::uint8_t>, ClientError> ClientManager::get_resource_raw(
    std::string_view path) const {
  if (native_) {
    auto entry = find_resource_info(path);
    if (!entry) return fail(ClientError::path_not_found(std::string(path)));
    if (!native_->get) return fail(missing_operation("get"));
    return native_->get(entry->path);
  }
  auto address = find_resource_address(path);
  if (!address) return fail(ClientError::path_not_found(std::string(path)));
  return handles().protocol_get(address->node_id, address->resource_id);
}

Result<void, ClientError> ClientManager::set_resource_raw(
    std::string_view path, std::span<const std::uint8_t> payload) const {
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (native_) {
    if (!native_->set) return fail(missing_operation("set"));
    return native_->set(entry->path, payload);
  }
  return handles().protocol_set(entry->node_id, entry->resource_id, payload);
}

Result<std::vector<std::uint8_t>, ClientError> ClientManager::call_resource_raw(
    std::string_view path, std::span<const std::uint8_t> payload) const {
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (native_) {
    if (!native_->call) return fail(missing_operation("call"));
    return native_->call(entry->path, payload);
  }
  return handles().protocol_call(entry->node_id, entry->resource_id, payload);
}

// The stream is given a shared pointer to this manager, so the manager lives at least as long as
// its streams. That needs the manager itself to be owned by a shared_ptr, as the factories
// arrange.
Result<RawStream, ClientError> ClientManager::subscribe_resource_raw(std::string_view path) {
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (native_) {
    if (!native_->subscribe) return fail(missing_operation("subscribe"));
    auto receiver = native_->subscribe(entry->path);
    if (!receiver) return fail(receiver.error());
    // Held by the stream next to its receiver, so whatever the backend shares stays alive as long
    // as the stream; null when the backend offers no handle.
    std::shared_ptr<void> keep = native_->shared_handle ? native_->shared_handle() : nullptr;
    return RawStream(shared_from_this(), entry->path, std::move(*receiver), std::move(keep));
  }
  // One copy of the handles serves both the subscribe and the cancel sender, so the stream's later
  // cancel belongs to the same connection that opened it.
  auto h = handles();
  auto opened = h.protocol_subscribe(entry->node_id, entry->resource_id, entry->path);
  if (!opened) return fail(opened.error());
  return RawStream(shared_from_this(), entry->path, opened->first, std::move(opened->second),
                   h.streams()->cancel_sender());
}

Result<RawPublisher, ClientError> ClientManager::open_publisher_raw(std::string_view path) {
  auto entry = find_resource_info(path);
  if (!entry) return fail(ClientError::path_not_found(std::string(path)));
  if (native_) {
    if (!native_->publish) return fail(missing_operation("publish"));
    // No stream is opened on the wire here, hence the id 0; the publisher gets the backend itself.
    // On a device connection it gets the id the device connection returned and no backend.
    return RawPublisher{shared_from_this(), entry->path, 0, native_};
  }
  auto opened = handles().protocol_publish(entry->node_id, entry->resource_id, entry->path);
  if (!opened) return fail(opened.error());
  return RawPublisher{shared_from_this(), entry->path, *opened};
}

std::shared_ptr<Runtime> ClientManager::runtime_handle() const {
  if (native_) return native_->runtime ? native_->runtime() : fallback_runtime_handle();
  return handles().runtime();
}

// Silence tolerated before the session is given up: the interval times the number of missed
// intervals allowed, so 1000 ms and a count of 3 give 3000. The interval is widened first, which
// keeps a 16-bit by 32-bit product from overflowing. Zenoh must be tested before native_, or it
// would report 0.
std::uint64_t ClientManager::heartbeat_timeout_ms() const {
  if (zenoh_) return 3000;  // the session's own liveness, not a heartbeat of ours
  if (native_) return 0;
  std::shared_lock guard(connection_lock_);
  return static_cast<std::uint64_t>(connection_->heartbeat_interval_ms()) *
         connection_->session_timeout_count();
}

std::uint16_t ClientManager::heartbeat_interval_ms() const {
  if (native_) return 0;
  std::shared_lock guard(connection_lock_);
  return connection_->heartbeat_interval_ms();
}

std::uint32_t ClientManager::session_timeout_count() const {
  if (native_) return 0;
  std::shared_lock guard(connection_lock_);
  return connection_->session_timeout_count();
}

// Does nothing on a native backend, where the count reads back as 0.
void ClientManager::set_session_timeout_count(std::uint32_t count) {
  if (native_) return;
  std::shared_lock guard(connection_lock_);
  connection_->set_session_timeout_count(count);
}

// The order is fixed, as callers index it: requests, retransmissions, timeouts. The three loads
// are separate, so counts may move between them and the array is not one instant's snapshot.
std::optional<std::array<std::uint64_t, 3>> ClientManager::link_counters() const {
  if (native_) return std::nullopt;
  std::shared_lock guard(connection_lock_);
  const MessageStats& s = connection_->stats();
  return std::array<std::uint64_t, 3>{s.requests.load(), s.retransmissions.load(),
                                      s.timeouts.load()};
}

Result<TimeSyncResult, ClientError> ClientManager::sync_time() const {
  if (native_) {
    if (!native_->time_sync) return fail(missing_operation("time sync"));
    return native_->time_sync();
  }
  return handles().sync_time();
}

std::optional<ConnectionHandles> ClientManager::prepare_close() {
  // Set before the backend starts to close, and for native backends too. Were it set later,
  // backend_link_lost could see a closed session without the mark and report a deliberate close as
  // a loss.
  closing_.store(true);
  if (native_) return std::nullopt;
  // Exclusive, so it waits for shared holders to finish, including a negotiation that is still
  // fetching pages.
  std::unique_lock guard(connection_lock_);
  if (!connection_) return std::nullopt;
  return connection_->prepare_close();
}

// Expects the result of prepare_close. Taking the handles as an argument lets the disconnect
// exchange run without connection_lock_. On a device connection, no handles means there was
// nothing to close, which counts as success.
Result<void, ClientError> ClientManager::close_backend(std::optional<ConnectionHandles> handles) {
  if (native_) {
    if (!native_->close) return fail(missing_operation("close"));
    return native_->close();
  }
  if (!handles) return {};
  return handles->disconnect();
}

void ClientManager::keep_streams_through_close() const {
  if (native_ && native_->keep_streams_through_close) native_->keep_streams_through_close();
}

// Blocks the caller for at most the limit. With no connection, which includes native backends,
// there is nothing to send and the answer is true.
bool ClientManager::send_disconnect_copies(std::chrono::milliseconds limit) const {
  std::optional<ConnectionHandles> handles;
  {
    std::shared_lock guard(connection_lock_);
    if (!connection_) return true;
    handles = connection_->clone_connection_handles();
  }
  // The handles are taken by value so that they live in the coroutine's own frame. The wait below
  // may give up while the coroutine still runs, and a reference or a capture would then point at
  // locals that are gone.
  auto copies = [](ConnectionHandles h) -> asio::awaitable<void> {
    (void)co_await h.async_send_disconnect_copies();
  };
  const JoinHandle sent =
      spawn_joinable(handles->runtime()->executor(), copies(*handles), "disconnect copies");
  return sent.wait_for(limit);
}

// ---- capabilities --------------------------------------------------------------------------

Result<void, ClientError> ClientManager::negotiate_capabilities() {
  if (native_) return {};  // the backend's table was taken at construction
  // Both lists are collected in locals and installed only once complete, so a negotiation that
  // fails halfway leaves the previous table untouched.
  std::vector<NodeTypeDescription> types;
  std::vector<NodeDescription> nodes;
  {
    // Held across all page requests, so the connection cannot be taken away by prepare_close
    // between the session check and the last page.
    std::shared_lock guard(connection_lock_);
    if (!connection_->protocol_is_connected())
      return fail(ClientError(SessionError::not_established()));
    auto session = connection_->established_session_id();
    if (!session) return fail(ClientError(SessionError::not_established()));
    auto h = connection_->clone_connection_handles();
    OVIX_LOG_DEBUG(log_targets::kManager,
                   "Starting capability negotiation: fetching node types...");

    // Pages are fetched until the device's current index reaches its total count. A page whose
    // current index is not the one asked for, or more than 256 pages, end the negotiation:
    // a device that never reaches its count must not keep us asking.
    auto fetch = [&](core::MsgType type, core::MsgType reply_type,
                     auto&& on_page) -> Result<void, ClientError> {
      for (std::size_t p = 0; p < kMaxCapabilityPages; ++p) {
        // The counter is a member that runs on across pages, both lists and later negotiations, so
        // successive requests do not reuse the number of the one before.
        const std::uint16_t counter = capability_counter_.fetch_add(1);
        auto frame =
            build_capability_frame(type, *session, 0, counter, static_cast<std::uint8_t>(p));
        if (!frame) return fail(serialize());
        auto reply = h.request_expect_type(*frame, reply_type);
        if (!reply) return fail(reply.error());
        if (auto ok = check_reply_status(reply->payload()); !ok) return fail(ok.error());
        auto body = reply->payload().subspan(core::kReplyPrefixSize);
        if (body.size() < 3) return fail(deserialize());
        // The callback stores the page and answers whether another is due: false ends the fetch
        // with success, an error ends it at once.
        auto more = on_page(body, static_cast<std::uint8_t>(p));
        if (!more) return fail(more.error());
        if (!*more) return {};
      }
      return fail(deserialize());
    };

    auto got_types = fetch(
        core::MsgType::NODE_TYPES, core::MsgType::NODE_TYPES_RESP,
        [&](std::span<const std::uint8_t> body, std::uint8_t asked) -> Result<bool, ClientError> {
          auto page = core::decode_node_types_page(body);
          // The index must match the request; otherwise a device repeating one page would have its
          // types added twice.
          if (!page || page->current_index != asked) return fail(deserialize());
          for (const core::NodeTypeEntry& t : page->node_types) {
            NodeTypeDescription d{t.type_id, {}};
            // The path is copied into a string because the decoded page ends with this call, while
            // the description goes on into the table.
            for (const core::ResourceInfo& r : t.resources) {
              d.resources.push_back({std::string(r.path.view()), r.resource_id, r.schema_id,
                                     r.internal, r.default_priority, r.access});
            }
            OVIX_LOG_DEBUG(log_targets::kManager, "capability page {}/{}: type_id={}, resources={}",
                           page->current_index, page->total_count, t.type_id, t.resources.size());
            types.push_back(std::move(d));
          }
          OVIX_LOG_DEBUG(log_targets::kManager, "Received {} node types (index {}/{})",
                         page->node_types.size(), page->current_index, page->total_count);
          // With a total of 2, page 0 gives 1 < 2 and asks again, and page 1 gives 2 < 2 and
          // stops. A total of 0 or 1 stops after the first page.
          return static_cast<std::uint8_t>(page->current_index + 1) < page->total_count;
        });
    if (!got_types) return fail(got_types.error());

    OVIX_LOG_DEBUG(log_targets::kManager, "Fetching node list...");
    auto got_nodes = fetch(
        core::MsgType::NODE_LIST, core::MsgType::NODE_LIST_RESP,
        [&](std::span<const std::uint8_t> body, std::uint8_t asked) -> Result<bool, ClientError> {
          auto page = core::decode_node_list_page(body);
          if (!page || page->current_index != asked) return fail(deserialize());
          for (const core::NodeInfo& n : page->nodes) {
            nodes.push_back({std::string(n.path.view()), n.node_id, n.type_id});
          }
          OVIX_LOG_DEBUG(log_targets::kManager, "Received {} nodes (index {}/{})",
                         page->nodes.size(), page->current_index, page->total_count);
          return static_cast<std::uint8_t>(page->current_index + 1) < page->total_count;
        });
    if (!got_nodes) return fail(got_nodes.error());

    // Built before the exclusive lock is taken, so readers of the old table wait only for the
    // move.
    CapabilityTable table = build_capability_table(std::move(types), std::move(nodes));
    OVIX_LOG_DEBUG(log_targets::kManager,
                   "Capability negotiation complete: {} node types, {} nodes, {} resources",
                   table.node_types.size(), table.nodes.size(), table.resources.size());
    // Taken while connection_lock_ is held; no method here nests the two the other way round,
    // which could deadlock. The rate and hardware caches live in the table, so they are replaced
    // along with it.
    std::unique_lock cap(capability_lock_);
    capabilities_ = std::move(table);
  }
  // Has to come after the block above: the prefetches take both locks again, and a shared_mutex
  // must not be locked twice by one thread. Their failures are only logged, so a device without
  // these resources still connects.
  prefetch_rate_capabilities();
  prefetch_hardware_info();
  return {};
}

Result<std::uint16_t, ClientError> ClientManager::set_stream_rate(std::string_view path,
                                                                  std::uint16_t hz) {
  if (native_ && !zenoh_) {
    return fail(ClientError::unsupported("set_stream_rate is not supported on Native backend"));
  }
  // The request must fit 64 bytes: the path, its length and the rate's one to three bytes.
  std::array<std::uint8_t, 64> body;
  // A path that does not fit fails here as a serialize error, before anything is sent. A path of
  // 60 bytes still fits with any rate: 60, one for the length and at most three for the rate.
  auto written = core::compact_encode(core::RateRequest{std::string(path), hz}, std::span(body));
  if (!written) return fail(serialize());
  if (zenoh_) {
    // Through the session: a call on "rate/request" without the resource table; the reply as
    // a whole is the granted rate.
    if (!native_->call) return fail(missing_operation("call"));
    auto reply = native_->call("rate/request", std::span<const std::uint8_t>(body).first(*written));
    if (!reply) return fail(reply.error());
    return decode_compact<std::uint16_t>(std::span<const std::uint8_t>(*reply));
  }
  // Sends its own request instead of using set_resource_raw, which hands back no reply bytes: the
  // granted rate is in the reply and may differ from the one asked for. Asking 500 for glove/imu
  // on the simulated device gives 100.
  auto entry = find_resource_info("rate/request");
  if (!entry)
    return fail(ClientError::unsupported("device firmware does not implement rate control"));
  auto h = handles();
  auto session = h.require_established_session();
  if (!session) return fail(session.error());
  auto frame = build_request_frame(*session, entry->node_id, 0, entry->resource_id,
                                   std::span<const std::uint8_t>(body).first(*written));
  if (!frame) return fail(serialize());
  auto reply = h.request_expect_type(*frame, core::MsgType::SET_RESP);
  if (!reply) return fail(reply.error());
  auto prefix = core::read_reply_prefix(reply->payload());
  if (!prefix) return fail(deserialize());
  const core::StatusCode status = core::status_from_u16(prefix->status);
  // These two codes are picked out before the general server error so that callers can tell them
  // apart: glove/none does not exist, while glove/status exists at a fixed rate.
  if (status == core::StatusCode::StreamNotFound) return fail(ClientError::stream_not_found());
  if (status == core::StatusCode::ResourceNotFound) {
    return fail(ClientError::unsupported("the device cannot change the rate of this stream"));
  }
  if (status != core::StatusCode::Success) {
    return fail(ClientError(ProtocolError::server_error(prefix->status)));
  }
  // The value follows the status prefix here, unlike the Zenoh reply above, which is decoded from
  // its first byte.
  return decode_compact<std::uint16_t>(reply->payload().subspan(core::kReplyPrefixSize));
}

// An empty optional inside a success means the device has no rate/capabilities resource; an error
// means it has one but the read failed.
Result<std::optional<std::vector<RateCapability>>, ClientError> ClientManager::rate_capabilities() {
  {
    // Released before the fetch, which needs the same lock exclusively to store its result. Two
    // threads that both find the cache empty may therefore both fetch, and the later store stays.
    std::shared_lock guard(capability_lock_);
    if (capabilities_.rate_cache) return capabilities_.rate_cache;
    if (find_capability_entry(capabilities_, "rate/capabilities") == nullptr) {
      return std::optional<std::vector<RateCapability>>();
    }
  }
  auto fetched = fetch_rate_capabilities();
  if (!fetched) return fail(fetched.error());
  return std::optional<std::vector<RateCapability>>(std::move(*fetched));
}

// Asks the device even when a cached list exists. If the read fails, the old list stays in the
// cache, because it is overwritten only after a successful decode.
Result<std::optional<std::vector<RateCapability>>, ClientError>
ClientManager::refresh_rate_capabilities() {
  if (!find_resource_info("rate/capabilities")) return std::optional<std::vector<RateCapability>>();
  auto fetched = fetch_rate_capabilities();
  if (!fetched) return fail(fetched.error());
  return std::optional<std::vector<RateCapability>>(std::move(*fetched));
}

Result<std::vector<RateCapability>, ClientError> ClientManager::fetch_rate_capabilities() {
  auto raw = get_resource_raw("rate/capabilities");
  if (!raw) return fail(raw.error());
  auto decoded = decode_compact<core::RateCapabilities>(*raw);
  if (!decoded) return fail(decoded.error());
  std::vector<RateCapability> caps;
  caps.reserve(decoded->entries.size());
  for (core::RateCapability& e : decoded->entries) caps.push_back({std::move(e.path), e.native_hz});
  std::unique_lock guard(capability_lock_);
  capabilities_.rate_cache = caps;
  return caps;
}

void ClientManager::prefetch_rate_capabilities() {
  if (auto r = rate_capabilities(); !r) {
    OVIX_LOG_DEBUG(log_targets::kManager,
                   "rate capabilities unavailable at connect, will retry on first use: {}",
                   r.error());
  }
}

// Either resource may be absent, which leaves its has_ flag unset and is no error. A failed read
// or decode returns before the store, so nothing partial is cached and the next call tries again.
Result<HardwareInfo, ClientError> ClientManager::hardware_info() {
  {
    std::shared_lock guard(capability_lock_);
    if (capabilities_.hardware) return *capabilities_.hardware;
  }
  HardwareInfo info;
  if (find_resource_info("hw_version")) {
    auto raw = get_resource_raw("hw_version");
    if (!raw) return fail(raw.error());
    auto version = decode_compact<core::HwVersion>(*raw);  // three bytes: major, minor, patch
    if (!version) return fail(version.error());
    info.has_version = true;
    info.major = version->major;
    info.minor = version->minor;
    info.patch = version->patch;
  }
  if (find_resource_info("handedness")) {
    auto raw = get_resource_raw("handedness");
    if (!raw) return fail(raw.error());
    auto side = decode_compact<std::uint8_t>(*raw);
    if (!side) return fail(side.error());
    info.has_handedness = true;
    info.handedness = *side;
  }
  std::unique_lock guard(capability_lock_);
  // Stored even when neither resource exists, so later calls return the empty result without
  // looking again.
  capabilities_.hardware = info;
  return info;
}

void ClientManager::prefetch_hardware_info() {
  if (auto r = hardware_info(); !r) {
    OVIX_LOG_DEBUG(log_targets::kManager,
                   "hardware capability unavailable at connect, will retry on first use: {}",
                   r.error());
  }
}

std::vector<ScannedDevice> ClientManager::scan(const DiscoveryOptions& options) {
  return scan_devices(options);
}

}  // namespace ovix::client
