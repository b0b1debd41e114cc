#include "sdk/telemetry/telemetry.hpp"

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
  std::lock_guard lock(mutex_);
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
  identity.environment = config.environment;
  identity.session_id = base::uuid_hyphenated(base::random_uuid_v4());
  identity.upload = !config.analytics_key.empty();
  context_ = std::move(identity);
}

TelemetryEvent Telemetry::build_event(const TelemetryIdentity& identity, std::string_view name,
                                      const base::json::Value& properties) const {
  base::json::Object map = properties.is_object() ? properties.as_object() : base::json::Object{};
  map.insert("env", identity.environment);
  map.insert("session_id", identity.session_id);
  return TelemetryEvent{std::string(name), identity.distinct_id,
                        base::json::to_compact(base::json::Value(std::move(map))),
                        rfc3339_utc_now()};
}

void Telemetry::capture(std::string_view name, const base::json::Value& properties) {
  capture_to_disk(name, properties);  // no worker yet: the no-worker path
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
  static DeviceTelemetryRegistry registry;
  return registry;
}

}  // namespace ovix::sdk
