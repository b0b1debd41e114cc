#include "base/log/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>

namespace ovix::base::log {
namespace {

std::atomic<Logger*> g_logger{nullptr};

}  // namespace

void set_logger(Logger* logger) noexcept { g_logger.store(logger, std::memory_order_release); }

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

void set_max_level(Level level) noexcept {
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() noexcept {
  return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed));
}

namespace detail {

bool logger_enabled(Level level, std::string_view target) noexcept {
  Logger* installed = logger();
  return installed != nullptr && installed->enabled(Metadata{level, target});
}

void vemit(Level level, std::string_view target, fmt::string_view format,
           fmt::format_args args) noexcept {
  Logger* installed = logger();
  if (installed == nullptr) return;
  fmt::memory_buffer message;
  try {
    fmt::vformat_to(std::back_inserter(message), format, args);
  } catch (const std::exception&) {
    // Out of memory, or a run-time format error the compile-time check cannot see (a dynamic
    // width out of range): log the format string itself rather than lose the record.
    message.clear();
    try {
      message.append(format.data(), format.data() + format.size());
    } catch (const std::exception&) {
      return;
    }
  }
  installed->log(Record{level, target, std::string_view(message.data(), message.size())});
}

}  // namespace detail
}  // namespace ovix::base::log
