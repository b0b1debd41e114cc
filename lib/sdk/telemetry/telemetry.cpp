/*
 * Creates the one telemetry context of a process and turns captured calls into event records in a
 * queue directory. `init` resolves the identity and the queue folder, may spawn a worker, and
 * publishes the context under `mutex_`; before that, captures are discarded. `capture` hands
 * events to the worker, or builds and writes the record itself when there is none or it refuses.
 * Both ways of writing here build the record with `make_event_record`, which merges the standard
 * properties into the caller's. The device registry at the end is separate state with its own
 * lock, keyed by serial number.
 */
#include "sdk/telemetry/telemetry.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/trim.hpp"
#include "base/uuid.hpp"
#include "base/version.hpp"
#include "sdk/storage/install_state.hpp"
#include "sdk/storage/timestamp.hpp"
#include "sdk/telemetry/event_properties.hpp"

namespace ovix::sdk {
namespace {

// An unset variable and an empty one both give "", which the callers read as not configured. The
// null check matters because a `std::string` must not be built from a null pointer.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

TelemetryConfig sdk_telemetry_config() {
  TelemetryConfig config;
  config.plat_source = "sdk";
  config.software_version = kSdkVersion;
  config.environment = "production";
  // With either switch on, the key stays empty, and `init` then neither shows the privacy notice
  // nor marks the identity for upload. Recording is not affected here.
  if (!env_flag_enabled("OVIX_TELEMETRY_DISABLE") &&
      !env_flag_enabled("OVIX_TELEMETRY_NO_UPLOAD")) {
    config.analytics_key = setting("OVIX_ANALYTICS_KEY");
    config.analytics_host = setting("OVIX_ANALYTICS_HOST");
  }
  return config;
}

void Telemetry::set_app_context(std::string plat_source, std::string software_version) {
  std::lock_guard lock(mutex_);
  // The first caller wins; later values are dropped, so events of one process do not change their
  // source halfway.
  if (!app_) app_ = AppContext{std::move(plat_source), std::move(software_version)};
}

std::optional<AppContext> Telemetry::app_context() const {
  std::lock_guard lock(mutex_);
  return app_;
}

std::optional<TelemetryIdentity> Telemetry::identity() const {
  std::lock_guard lock(mutex_);
  return context_;
}

// Runs in a fixed order: application context, identity, queue folder, worker, then publication of
// the context. An early return leaves `context_` empty, so `started` stays false and a later call
// can try again.
void Telemetry::init(const TelemetryConfig& config, bool with_worker) {
  if (env_flag_enabled("OVIX_TELEMETRY_DISABLE")) {
    OVIX_LOG_DEBUG(kTelemetryTarget, "Telemetry disabled by OVIX_TELEMETRY_DISABLE");
    return;
  }
  // Called before the lock below is taken, because it locks `mutex_` itself and the mutex is not
  // recursive.
  set_app_context(config.plat_source, config.software_version);
  std::unique_lock lock(mutex_);
  if (context_) return;
  // Reached only while no context exists, and only when there is a key to upload with.
  if (config.privacy_notice && !config.analytics_key.empty()) ensure_privacy_notice_shown();
  TelemetryIdentity identity;
  const std::string_view given =
      config.installation_id ? base::trim_ascii_whitespace(*config.installation_id) : "";
  // The configured id, else the installation's, else one of this process only.
  if (!given.empty()) {
    identity.distinct_id = std::string(given);
  } else if (auto installation = load_or_create_telemetry_id()) {
    identity.distinct_id = std::move(*installation);
  } else {
    identity.distinct_id = base::uuid_hyphenated(base::random_uuid_v4());
  }
  // The fallback changes only the name used for the queue folder. The application context set
  // above keeps the source as given: "desktop", if unregistered, stays "desktop" there while the
  // queue is that of "sdk".
  std::string source = config.plat_source;
  if (!is_valid_plat_source(source)) {
    OVIX_LOG_WARN(kTelemetryQueueTarget,
                  "Telemetry: unregistered plat_source {}, queue falls back to \"sdk\" "
                  "(合法值见 VALID_PLAT_SOURCES 与飞书登记表)",
                  source);
    source = "sdk";
  }
  OVIX_LOG_DEBUG(kTelemetryTarget, "Telemetry init: source={}, env={}", source, config.environment);
  auto queue = telemetry_queue_dir(source);
  if (!queue) {
    OVIX_LOG_WARN(kTelemetryTarget, "Telemetry: no queue directory: {}", queue.error());
    return;  // without a queue there is nowhere to record to
  }
  identity.queue_dir = std::move(*queue);
  // The worker is given the queue folder, so the folder has to be resolved first. Without a worker
  // `worker_` stays empty, which is what sends `capture` to the disk path.
  if (with_worker) {
    worker_ =
        spawn_telemetry_worker(identity.queue_dir,
                               telemetry_worker_body({config.analytics_key, config.analytics_host}))
            .events;
  }
  identity.environment = config.environment;
  identity.session_id = base::uuid_hyphenated(base::random_uuid_v4());
  // Follows the key alone, whether or not a worker was started.
  identity.upload = !config.analytics_key.empty();
  // Shared and immutable, so each captured event can carry a pointer instead of copies of the
  // three strings. It must be made before `identity` is moved from below.
  record_context_ = std::make_shared<const TelemetryRecordContext>(
      TelemetryRecordContext{identity.distinct_id, identity.environment, identity.session_id});
  context_ = std::move(identity);
  // Recording the start event goes through this same object, whose capture methods take `mutex_`;
  // holding it here would deadlock.
  lock.unlock();
  mark_telemetry_engine_running();
  record_sdk_init_event(*this);
}

Telemetry::~Telemetry() { flush(); }

bool Telemetry::started() const {
  std::lock_guard lock(mutex_);
  return context_.has_value();
}

bool Telemetry::has_worker() const {
  std::lock_guard lock(mutex_);
  return worker_.has_value();
}

// Copies the sender under the lock and waits outside it, so captures on other threads are not held
// up while the worker finishes.
void Telemetry::flush() {
  std::optional<TelemetryEventSender> worker;
  {
    std::lock_guard lock(mutex_);
    if (!context_ || !worker_) return;
    worker = worker_;
  }
  flush_telemetry_worker(*worker);
}

namespace {

// The standard properties of every event, in key order (bytes compared unsigned, as an object
// orders its members): "env", "hardware" (the machine, none when unknown), "session_id",
// "system" (the operating system's name).
using StandardProperties =
    std::array<std::pair<std::string_view, std::optional<std::string_view>>, 4>;

// The views point into the two arguments and the process-wide strings, so the result must not
// outlive the arguments. An unknown machine keeps its slot with no value, so the key order stays
// fixed.
StandardProperties standard_properties(std::string_view environment, std::string_view session_id) {
  const std::optional<std::string>& hardware = telemetry_hardware_description();
  return {{{"env", environment},
           {"hardware", hardware ? std::optional<std::string_view>(*hardware) : std::nullopt},
           {"session_id", session_id},
           {"system", telemetry_system_name()}}};
}

}  // namespace

// Merges two sorted sequences, the caller's members and the four standard ones, in one pass. With
// the caller's keys "device_type" and "seq" the text has "device_type", "env", "hardware", "seq",
// "session_id", "system". The merge relies on the object giving its members in key order.
TelemetryEvent make_event_record(const TelemetryRecordContext& context, std::string_view name,
                                 base::json::Value properties,
                                 std::chrono::system_clock::time_point at) {
  // A value that is not an object counts as one without members, so the event still gets the
  // standard properties.
  static const base::json::Object kNone;
  const base::json::Object& map = properties.is_object() ? properties.as_object() : kNone;
  // The standard properties, in key order, written between the caller's members where they
  // fall; a key the caller gave keeps the caller's value. The text is the object with them
  // added, written compactly.
  const StandardProperties standard = standard_properties(context.environment, context.session_id);
  std::string text;
  text.reserve(384);
  base::json::Writer w(text);
  w.begin_object();
  std::size_t next = 0;
  // Advances even when the property has no value; otherwise an unknown machine would keep the
  // loops below from ending.
  const auto write_standard = [&] {
    if (const auto& value = standard[next].second) {
      w.key(standard[next].first);
      w.string(*value);
    }
    ++next;
  };
  for (const base::json::Member& m : map) {
    while (next < std::size(standard) && standard[next].first < m.key) write_standard();
    // Equal keys: the standard property is skipped, so the key appears once, with the caller's
    // value, even when that value is null.
    if (next < std::size(standard) && standard[next].first == m.key) ++next;
    w.key(m.key);
    w.value(m.value);
  }
  while (next < std::size(standard)) write_standard();
  w.end_object();
  return TelemetryEvent{std::string(name), context.distinct_id, std::move(text),
                        format_rfc3339_utc(at)};
}

TelemetryEvent Telemetry::build_event(const TelemetryIdentity& identity, std::string_view name,
                                      const base::json::Value& properties) const {
  return make_event_record({identity.distinct_id, identity.environment, identity.session_id}, name,
                           properties, std::chrono::system_clock::now());
}

void Telemetry::capture(std::string_view name, const base::json::Value& properties) {
  // Taken before the lock, so the record tells when the event was captured and not when the worker
  // got to it.
  const auto at = std::chrono::system_clock::now();
  std::unique_lock lock(mutex_);
  if (!context_) return;
  if (!worker_) {
    // `capture_to_disk` locks `mutex_` again, so it has to be released first.
    lock.unlock();
    capture_to_disk(name, properties);
    return;
  }
  // The channel is unbounded: the send never waits. A worker that has ended (after a flush)
  // refuses it, and the event is written at once instead of being lost.
  if (worker_->try_send(CapturedEvent{record_context_, std::string(name), properties, at})) return;
  // What the fallback needs is copied before unlocking, so the file is written without blocking
  // other captures. `properties` is still intact, since the refused event held its own copy.
  const std::filesystem::path dir = context_->queue_dir;
  const std::shared_ptr<const TelemetryRecordContext> record = record_context_;
  lock.unlock();
  write_sync_event(TelemetryQueueHandle{dir}, make_event_record(*record, name, properties, at));
}

void Telemetry::capture_to_disk(std::string_view name, const base::json::Value& properties) {
  // The explicit copy is an rvalue and so selects the overload below; passing `properties` itself
  // would call this one again without end.
  capture_to_disk(name, base::json::Value(properties));
}

void Telemetry::capture_to_disk(std::string_view name, base::json::Value&& properties) {
  std::shared_ptr<const TelemetryRecordContext> record;
  const std::filesystem::path* dir = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!context_) return;
    record = record_context_;
    // The context is made once and never changed afterwards: its folder is read without the lock.
    dir = &context_->queue_dir;
  }
  const TelemetryEvent event =
      make_event_record(*record, name, std::move(properties), std::chrono::system_clock::now());
  // The event goes out as a batch of one. A failed write is only logged, so the caller is never
  // told and the event is dropped.
  if (auto written = write_queue_file(*dir, std::span(&event, 1)); !written) {
    OVIX_LOG_DEBUG(kTelemetryQueueTarget, "Telemetry: failed to write sync event to disk: {}",
                   written.error());
  }
}

namespace {

constexpr const char* kComputerModelFile = "/sys/class/dmi/id/product_name";

}  // namespace

// The process-wide values and the registry below are never destroyed: the events of a device's
// close are built on the hub runtime, which may still run while the process exits.
const std::string& telemetry_system_name() {
  // A failed `uname` or an empty name gives "Linux", so the result is never empty.
  static const auto* name = new std::string([] {
    struct utsname u {};
    return ::uname(&u) == 0 && u.sysname[0] != '\0' ? std::string(u.sysname) : "Linux";
  }());
  return *name;
}

std::optional<std::string> read_computer_model(const std::filesystem::path& file) {
  // `O_NONBLOCK` keeps the open from waiting for a writer should the path be a pipe.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // One byte more than the limit tells a text of exactly 4096 bytes, which is accepted, from a
  // longer one, without reading the rest of a large file.
  std::string text(kComputerModelReadLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // An interrupted read is repeated. End of file or another error ends the loop with what was
    // read so far; nothing read leads to none through the blank check.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kComputerModelReadLimit) return std::nullopt;  // no model name is that long
  text.resize(got);
  const std::string_view model = base::trim_ascii_whitespace(text);
  if (model.empty()) return std::nullopt;
  return std::string(model);
}

const std::optional<std::string>& telemetry_hardware_description() {
  // A failed read is kept as well: the file is not tried again in this process.
  static const auto* model =
      new std::optional<std::string>(read_computer_model(kComputerModelFile));
  return *model;
}

void add_standard_properties(base::json::Object& map, std::string_view environment,
                             std::string_view session_id) {
  for (const auto& [key, value] : standard_properties(environment, session_id)) {
    if (value && !map.contains(key)) map.insert(std::string(key), std::string(*value));
  }
}

// A serial number that is not registered gives false, so its events are kept.
bool device_reported_elsewhere(const DeviceTelemetryRegistry& registry, std::string_view sn) {
  const auto context = registry.context(sn);
  return context && device_reported_elsewhere(*context);
}

bool device_reported_elsewhere(const DeviceTelemetryContext& context) {
  const base::json::Value* mode = context.fields.find("device_mode");
  if (mode == nullptr || !mode->is_number()) return false;
  const auto value = mode->as_number().as_u64();
  // A number without an unsigned 64-bit value counts as another mode. Mode 1 gives true, 0 and 3
  // give false.
  return !value || (*value != 0 && *value != 3);
}

void record_sdk_init_event(Telemetry& telemetry) {
  // No payload: the properties are the category, the sequence number and the context.
  record_event("behavior.sdk_init", EventCategory::Behavior, base::json::Value::object({}),
               std::nullopt, CapturePath::Worker, telemetry);
}

Telemetry& process_telemetry() {
  // Made at the first call and destroyed at normal exit, where the destructor flushes the worker.
  static Telemetry telemetry;
  return telemetry;
}

// Overwrites the sequence and flag the caller passed. Registering A, B and A again gives A the
// number 2 and lets it be reported once more.
void DeviceTelemetryRegistry::register_context(std::string_view sn,
                                               DeviceTelemetryContext context) {
  context.sequence = next_sequence_.fetch_add(1);
  context.reported = false;
  std::unique_lock lock(mutex_);
  contexts_.insert_or_assign(std::string(sn), std::move(context));
}

// Returns a copy, so the caller can use it after the lock is gone and the entry replaced or
// erased.
std::optional<DeviceTelemetryContext> DeviceTelemetryRegistry::context(std::string_view sn) const {
  std::shared_lock lock(mutex_);
  const auto it = contexts_.find(std::string(sn));
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

// The test and the set happen under one exclusive lock, so of several threads asking at once only
// one gets true.
bool DeviceTelemetryRegistry::mark_reported_once(std::string_view sn) {
  std::unique_lock lock(mutex_);
  const auto it = contexts_.find(std::string(sn));
  if (it == contexts_.end() || it->second.reported) return false;
  it->second.reported = true;
  return true;
}

// Erasing an unknown serial number does nothing. The sequence counter goes on, so numbers are not
// reused.
void DeviceTelemetryRegistry::unregister(std::string_view sn) {
  std::unique_lock lock(mutex_);
  contexts_.erase(std::string(sn));
}

DeviceTelemetryRegistry& DeviceTelemetryRegistry::process() {
  // Never destroyed: a device's close is reported from the hub runtime, which may still run
  // while the process exits.
  static auto* registry = new DeviceTelemetryRegistry();
  return *registry;
}

}  // namespace ovix::sdk
