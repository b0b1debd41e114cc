#include "sdk/telemetry/telemetry.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/trim.hpp"
#include "base/uuid.hpp"
#include "base/version.hpp"
#include "sdk/storage/install_state.hpp"
#include "sdk/storage/timestamp.hpp"

namespace ovix::sdk {
namespace {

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
  if (!env_flag_enabled("OVIX_TELEMETRY_DISABLE") && !env_flag_enabled("OVIX_TELEMETRY_NO_UPLOAD")) {
    config.analytics_key = setting("OVIX_ANALYTICS_KEY");
    config.analytics_host = setting("OVIX_ANALYTICS_HOST");
  }
  return config;
}

void Telemetry::set_app_context(std::string plat_source, std::string software_version) {
  std::lock_guard lock(mutex_);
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

void Telemetry::init(const TelemetryConfig& config) {
  if (env_flag_enabled("OVIX_TELEMETRY_DISABLE")) {
    OVIX_LOG_DEBUG(kTelemetryTarget, "Telemetry disabled by OVIX_TELEMETRY_DISABLE");
    return;
  }
  set_app_context(config.plat_source, config.software_version);
  std::unique_lock lock(mutex_);
  if (context_) return;
  if (config.privacy_notice && !config.analytics_key.empty()) ensure_privacy_notice_shown();
  TelemetryIdentity identity;
  const std::string_view given =
      config.installation_id ? base::trim_ascii_whitespace(*config.installation_id) : "";
  identity.distinct_id =
      given.empty() ? base::uuid_hyphenated(base::random_uuid_v4()) : std::string(given);
  std::string source = config.plat_source;
  if (!is_valid_plat_source(source)) {
    OVIX_LOG_WARN(kTelemetryQueueTarget,
                  "Telemetry: unregistered plat_source {}, queue falls back to \"sdk\" "
                  "(合法值见 VALID_PLAT_SOURCES 与飞书登记表)",
                  source);
    source = "sdk";
  }
  OVIX_LOG_DEBUG(kTelemetryTarget, "Telemetry init: source={}, env={}", source,
                 config.environment);
  auto queue = telemetry_queue_dir(source);
  if (!queue) {
    OVIX_LOG_WARN(kTelemetryTarget, "Telemetry: no queue directory: {}", queue.error());
    return;  // without a queue there is nowhere to record to
  }
  identity.queue_dir = std::move(*queue);
  worker_ = spawn_telemetry_worker(identity.queue_dir).events;
  identity.environment = config.environment;
  identity.session_id = base::uuid_hyphenated(base::random_uuid_v4());
  identity.upload = !config.analytics_key.empty();
  context_ = std::move(identity);
  lock.unlock();
  mark_telemetry_engine_running();
  record_sdk_init_event(*this);
}

Telemetry::~Telemetry() { flush(); }

bool Telemetry::has_worker() const {
  std::lock_guard lock(mutex_);
  return worker_.has_value();
}

void Telemetry::flush() {
  std::optional<TelemetryEventSender> worker;
  {
    std::lock_guard lock(mutex_);
    if (!context_ || !worker_) return;
    worker = worker_;
  }
  flush_telemetry_worker(*worker);
}

TelemetryEvent Telemetry::build_event(const TelemetryIdentity& identity, std::string_view name,
                                      const base::json::Value& properties) const {
  base::json::Object map = properties.is_object() ? properties.as_object() : base::json::Object{};
  add_standard_properties(map, identity.environment, identity.session_id);
  return TelemetryEvent{std::string(name), identity.distinct_id,
                        base::json::to_compact(base::json::Value(std::move(map))),
                        rfc3339_utc_now()};
}

void Telemetry::capture(std::string_view name, const base::json::Value& properties) {
  std::unique_lock lock(mutex_);
  if (!context_) return;
  if (!worker_) {
    lock.unlock();
    capture_to_disk(name, properties);
    return;
  }
  // The channel is unbounded: the send never waits. A worker that has ended loses the event.
  (void)worker_->try_send(build_event(*context_, name, properties));
}

void Telemetry::capture_to_disk(std::string_view name, const base::json::Value& properties) {
  const auto id = identity();
  if (!id) return;
  const TelemetryEvent event = build_event(*id, name, properties);
  if (auto written = write_queue_file(id->queue_dir, std::span(&event, 1)); !written) {
    OVIX_LOG_DEBUG(kTelemetryQueueTarget, "Telemetry: failed to write sync event to disk: {}",
                   written.error());
  }
}

namespace {

/// The first "model name" of /proc/cpuinfo (read up to 1 MiB), if any.
std::optional<std::string> processor_model() {
  const int fd = ::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.starts_with("model name")) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view model = base::trim_ascii_whitespace(line.substr(colon + 1));
        if (!model.empty()) return std::string(model);
      }
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// The process-wide values and the registry below are never destroyed: the events of a device's
// close are built on the hub runtime, which may still run while the process exits.
const std::string& telemetry_system_name() {
  static const auto* name = new std::string([] {
    struct utsname u {};
    return ::uname(&u) == 0 && u.sysname[0] != '\0' ? std::string(u.sysname) : "Linux";
  }());
  return *name;
}

const std::optional<std::string>& telemetry_hardware_description() {
  static const auto* description =
      new std::optional<std::string>([]() -> std::optional<std::string> {
        struct utsname u {};
        std::string machine = ::uname(&u) == 0 ? std::string(u.machine) : std::string();
        const auto model = processor_model();
        if (machine.empty() && !model) return std::nullopt;
        if (!model) return machine;
        if (machine.empty()) return *model;
        return machine + ", " + *model;
      }());
  return *description;
}

void add_standard_properties(base::json::Object& map, std::string_view environment,
                             std::string_view session_id) {
  if (!map.contains("env")) map.insert("env", std::string(environment));
  if (!map.contains("system")) map.insert("system", telemetry_system_name());
  if (!map.contains("hardware")) {
    if (const auto& hardware = telemetry_hardware_description()) map.insert("hardware", *hardware);
  }
  if (!map.contains("session_id")) map.insert("session_id", std::string(session_id));
}

bool device_reported_elsewhere(const DeviceTelemetryRegistry& registry, std::string_view sn) {
  const auto context = registry.context(sn);
  return context && device_reported_elsewhere(*context);
}

bool device_reported_elsewhere(const DeviceTelemetryContext& context) {
  const base::json::Value* mode = context.fields.find("device_mode");
  if (mode == nullptr || !mode->is_number()) return false;
  const auto value = mode->as_number().as_u64();
  return !value || (*value != 0 && *value != 3);
}

void record_sdk_init_event(Telemetry& telemetry) {
  telemetry.capture("behavior.sdk_init", base::json::Value::object({}));
}

Telemetry& process_telemetry() {
  static Telemetry telemetry;
  return telemetry;
}

void DeviceTelemetryRegistry::register_context(std::string_view sn, DeviceTelemetryContext context) {
  context.sequence = next_sequence_.fetch_add(1);
  context.reported = false;
  std::unique_lock lock(mutex_);
  contexts_.insert_or_assign(std::string(sn), std::move(context));
}

std::optional<DeviceTelemetryContext> DeviceTelemetryRegistry::context(std::string_view sn) const {
  std::shared_lock lock(mutex_);
  const auto it = contexts_.find(std::string(sn));
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

bool DeviceTelemetryRegistry::mark_reported_once(std::string_view sn) {
  std::unique_lock lock(mutex_);
  const auto it = contexts_.find(std::string(sn));
  if (it == contexts_.end() || it->second.reported) return false;
  it->second.reported = true;
  return true;
}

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
