#pragma once

// Usage telemetry's start and capture: the process's application context, its one telemetry
// context (identity, session, queue, worker) and the capture operations every event passes
// through. The start starts the worker thread; while it runs, captured events go to it and it
// writes them to the queue in batches, else each capture writes straight into the queue
// directory.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/value.hpp"
#include "sdk/telemetry/queue.hpp"
#include "sdk/telemetry/telemetry_worker.hpp"

namespace ovix::sdk {

struct TelemetryConfig {
  std::string analytics_key;  ///< empty: nothing is uploaded; never logged
  std::string analytics_host;
  std::string plat_source;
  std::string environment;
  std::string software_version;
  std::optional<std::string> installation_id;
  bool privacy_notice = false;
};

/// The SDK's own configuration: source "sdk", version `kSdkVersion`, environment "production",
/// the analytics key and host from the settings `OVIX_ANALYTICS_KEY` and `OVIX_ANALYTICS_HOST`
/// (empty by default), both emptied when `OVIX_TELEMETRY_DISABLE` or `OVIX_TELEMETRY_NO_UPLOAD`
/// is on.
TelemetryConfig sdk_telemetry_config();

struct AppContext {
  std::string plat_source;
  std::string software_version;
};

/// The telemetry context's readable part.
struct TelemetryIdentity {
  std::string distinct_id;
  std::string environment;
  std::string session_id;
  std::filesystem::path queue_dir;
  bool upload = false;
};

/// The telemetry state of one process (`process_telemetry()`); tests make their own.
class Telemetry {
 public:
  Telemetry() = default;
  /// Flushes the worker (at most 5 s) so that no captured event is lost; the worker then ends.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  /// Does nothing when `OVIX_TELEMETRY_DISABLE` is on; else sets the application context and
  /// creates the telemetry context, both only the first time. Creating the context starts the
  /// worker (`spawn_telemetry_worker`, waiting at most 5 s for it) and marks the telemetry
  /// engine running (`telemetry_switches`).
  /// `with_worker` false: no worker thread is started; every event is written at once and
  /// nothing is uploaded by this process (for a run that ends as soon as it has recorded).
  void init(const TelemetryConfig& config, bool with_worker = true);
  void set_app_context(std::string plat_source, std::string software_version);
  std::optional<AppContext> app_context() const;
  std::optional<TelemetryIdentity> identity() const;

  /// The event record: an object's members become the properties (any other value none),
  /// with "env" and "session_id" added; the capture time as RFC 3339 UTC.
  TelemetryEvent build_event(const TelemetryIdentity& identity, std::string_view name,
                             const base::json::Value& properties) const;
  /// Records an event; discarded when telemetry was not started. With a worker the event is
  /// sent to it as captured (the worker builds its record), else written to the queue at once;
  /// when the worker has ended, the event is built and written at once.
  void capture(std::string_view name, const base::json::Value& properties);
  /// Records an event straight into the queue directory.
  void capture_to_disk(std::string_view name, const base::json::Value& properties);
  void capture_to_disk(std::string_view name, base::json::Value&& properties);
  /// Asks the worker to write its pending events and waits at most 5 s for it; nothing to do
  /// without a worker.
  void flush();
  /// Whether the start created the telemetry context (events are recorded).
  bool started() const;
  /// Whether the start gave a worker.
  bool has_worker() const;

 private:
  mutable std::mutex mutex_;
  std::optional<AppContext> app_;
  std::optional<TelemetryIdentity> context_;
  std::shared_ptr<const TelemetryRecordContext> record_context_;
  std::optional<TelemetryEventSender> worker_;
};

Telemetry& process_telemetry();

/// Adds "env", "system" (the operating system's name), "hardware" (the machine, determined
/// once per process; left out when unknown) and "session_id", each only when `map` lacks it.
void add_standard_properties(base::json::Object& map, std::string_view environment,
                             std::string_view session_id);

/// The operating system's name ("Linux").
const std::string& telemetry_system_name();
/// The computer model: the firmware's product name (`/sys/class/dmi/id/product_name`), read
/// once per process and trimmed; none when the file is missing, unreadable, blank or longer
/// than `kComputerModelReadLimit`.
const std::optional<std::string>& telemetry_hardware_description();
inline constexpr std::size_t kComputerModelReadLimit = 4096;
/// The model text of a product-name file, by the rules above.
std::optional<std::string> read_computer_model(const std::filesystem::path& file);

/// A device's telemetry context as the registry keeps it; the telemetry events fill `fields`.
struct DeviceTelemetryContext {
  std::uint64_t sequence = 0;
  bool reported = false;
  base::json::Object fields;
};

/// The process-wide map from serial number to device telemetry context.
class DeviceTelemetryRegistry {
 public:
  /// Stamps the next sequence number (the first is 0), clears the reported flag and stores
  /// the context, replacing an earlier one of the serial number.
  void register_context(std::string_view sn, DeviceTelemetryContext context);
  std::optional<DeviceTelemetryContext> context(std::string_view sn) const;
  /// True once per registration.
  bool mark_reported_once(std::string_view sn);
  void unregister(std::string_view sn);

  static DeviceTelemetryRegistry& process();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, DeviceTelemetryContext> contexts_;
  std::atomic<std::uint64_t> next_sequence_{0};
};

/// Whether events that name the device are left out: its registered context holds a
/// "device_mode" number other than 0 and 3 (the device reports through another channel).
bool device_reported_elsewhere(const DeviceTelemetryRegistry& registry, std::string_view sn);
/// The same for a context already taken from the registry.
bool device_reported_elsewhere(const DeviceTelemetryContext& context);

/// The usage event "behavior.sdk_init" (no properties of its own).
void record_sdk_init_event(Telemetry& telemetry);

}  // namespace ovix::sdk
