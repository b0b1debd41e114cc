#pragma once

// The logging facade of the whole program.
//
// Every library logs through these macros with a module-path target and a fmt format string:
//
//   #include "base/log/log.hpp"
//
//   OVIX_LOG_INFO("ovix_sdk::device", "GET {} -> {} bytes", path, size);
//   OVIX_LOG_WARN("ovix_client::manager", "heartbeat missed for {} ms", elapsed_ms);
//   OVIX_LOG(level, "ovix_sdk::error_codes::file_only", "{}", line);  // level chosen at run time
//
// A record whose level is disabled for its target costs one relaxed atomic load (and, when the
// level is below the process's maximum, one filter lookup): its arguments are neither evaluated
// nor formatted and nothing is allocated. Format strings are checked at compile time.
//
// Targets are snake_case module paths with the `ovix_` prefix (`ovix_sdk::subscription_hub`). A
// target ending in "::file_only" or "::terminal_only" asks the installed logger to write the
// record to only that sink (see route.hpp). Until a logger is installed (the SDK installs one at
// start-up, `init_sdk_logger`), every record is dropped.

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/log/level.hpp"

namespace ovix::base::log {

/// What a logger is asked about before a record is formatted.
struct Metadata {
  Level level;
  std::string_view target;
};

/// One formatted record. The views live only for the duration of `Logger::log`.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

/// The process's logger. Implementations must be thread-safe: any thread may log.
class Logger {
 public:
  virtual ~Logger() = default;
  /// Whether a record of this level and target would be written.
  virtual bool enabled(const Metadata& metadata) const noexcept = 0;
  /// Writes one record. Called only for records that passed `enabled`; must not block long.
  virtual void log(const Record& record) noexcept = 0;
};

/// Installs the process's logger (nullptr removes it). The logger must stay alive until it is
/// replaced and no thread still logs through it; the SDK's logger lives for the whole process.
/// Does not change the maximum level: call `set_max_level` too.
void set_logger(Logger* logger) noexcept;

/// The installed logger, or nullptr.
Logger* logger() noexcept;

/// The most verbose level any target may pass; records above it are rejected without asking
/// the logger. Starts at `off`.
void set_max_level(Level level) noexcept;
Level max_level() noexcept;

namespace detail {
inline std::atomic<std::uint8_t> g_max_level{0};
bool logger_enabled(Level level, std::string_view target) noexcept;
void vemit(Level level, std::string_view target, fmt::string_view format,
           fmt::format_args args) noexcept;
}  // namespace detail

/// Whether a record of `level` for `target` would be written now.
inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         level != Level::Off && detail::logger_enabled(level, target);
}

/// Formats and hands one record to the logger, without checking `enabled` first (the macros
/// check). Formatting happens on the calling thread; messages up to 500 bytes need no
/// allocation before the logger takes them.
template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) noexcept {
  detail::vemit(level, target, format, fmt::make_format_args(args...));
}

}  // namespace ovix::base::log

/// Logs at a level given as an expression. The format arguments are evaluated only when the
/// record is enabled.
#define OVIX_LOG(level, target, ...)                                           \
  do {                                                                         \
    const ::ovix::base::log::Level ovix_log_level_ = (level);                  \
    const ::std::string_view ovix_log_target_ = (target);                      \
    if (::ovix::base::log::enabled(ovix_log_level_, ovix_log_target_)) {       \
      ::ovix::base::log::emit(ovix_log_level_, ovix_log_target_, __VA_ARGS__); \
    }                                                                          \
  } while (false)

#define OVIX_LOG_ERROR(target, ...) OVIX_LOG(::ovix::base::log::Level::Error, target, __VA_ARGS__)
#define OVIX_LOG_WARN(target, ...) OVIX_LOG(::ovix::base::log::Level::Warn, target, __VA_ARGS__)
#define OVIX_LOG_INFO(target, ...) OVIX_LOG(::ovix::base::log::Level::Info, target, __VA_ARGS__)
#define OVIX_LOG_DEBUG(target, ...) OVIX_LOG(::ovix::base::log::Level::Debug, target, __VA_ARGS__)
#define OVIX_LOG_TRACE(target, ...) OVIX_LOG(::ovix::base::log::Level::Trace, target, __VA_ARGS__)
