/*
 * Builds the JSON lines that record a command's start and finish and appends them to a dated file.
 * During a run, `OperationContext` collects the device, operation, result and error under one
 * mutex; `finished_event` copies device and operation into an `Event`, `event_line` turns it into
 * compact JSON, and `append_operation_log_event` writes it. Large results are shortened when they
 * are set, not when they are written. The path has to be computed once and handed to both appends,
 * or a run that crosses local midnight would spread over two files.
 */
#include "output/operation_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text/utf8.hpp"
#include "base/time/local_date.hpp"
#include "doctor/log_export.hpp"
#include "output/diagnostics.hpp"
#include "platform/file.hpp"
#include "sdk/logs/log_cleaner.hpp"
#include "sdk/logs/log_dir.hpp"

namespace ovix::cli {
namespace {

namespace json = base::json;
using std::chrono::system_clock;

class SystemClock final : public Clock {
 public:
  system_clock::time_point now() const override { return system_clock::now(); }
};

// Seconds since the epoch and the nanoseconds within that second (0 to 999,999,999).
std::pair<std::time_t, long> split(system_clock::time_point time) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  long long seconds = ns / 1'000'000'000;
  long long rest = ns % 1'000'000'000;
  // Integer division rounds toward zero, so a time before the epoch leaves a negative remainder;
  // borrowing one second brings it into range. For 1 ms before the epoch, 0 s and -1,000,000 ns
  // become -1 s and 999,000,000 ns, printed as 23:59:59.999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {static_cast<std::time_t>(seconds), static_cast<long>(rest)};
}

// Cost of the UTF-8 character at the start of `s` inside a JSON string, and its length.
std::pair<std::size_t, std::size_t> string_cost(std::string_view s) {
  // Reads the first byte unconditionally, so `s` must not be empty; the loop in `shorten_result`
  // ensures that.
  const auto b = static_cast<unsigned char>(s[0]);
  switch (b) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return {2, 1};
    default:
      break;
  }
  if (b < 0x20) return {6, 1};
  // A character is never cut: a whole sequence, or the invalid bytes one U+FFFD would replace.
  const std::size_t len = base::next_utf8(s).length;
  return {len, len};
}

// Copies the text at once, because a later `strerror` call may overwrite the buffer it points to.
std::string system_text(int error) { return std::strerror(error); }

}  // namespace

const Clock& system_clock() {
  // Initialised on first use and alive until the program exits, so an `OperationContext` can keep
  // a plain pointer to it.
  static const SystemClock clock;
  return clock;
}

namespace {

// RFC 3339 of `time` in UTC or in local time, always with a numeric offset.
std::string rfc3339(system_clock::time_point time, bool local) {
  const auto [seconds, nanos] = split(time);
  std::tm tm{};
  if (local) {
    ::localtime_r(&seconds, &tm);
  } else {
    ::gmtime_r(&seconds, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The coarsest unit that divides the nanoseconds evenly wins: 250,000,000 gives ".250", while
  // 123,400,000 is no whole number of milliseconds and gives ".123400". Zero padding matters,
  // since 5 ns must read ".000000005".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  // The sign is taken off before hours and minutes are split, because both would come out negative
  // otherwise: -210 minutes gives magnitude 210, then "-03:30".
  const long offset_min = local ? tm.tm_gmtoff / 60 : 0;
  const long magnitude = offset_min < 0 ? -offset_min : offset_min;
  out += fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

}  // namespace

std::string rfc3339_utc(system_clock::time_point time) { return rfc3339(time, false); }

std::string rfc3339_local(system_clock::time_point time) { return rfc3339(time, true); }

// Optional parts leave out their key altogether instead of writing null. The operation's fields go
// straight into the "event" object beside "op", "result" and "truncated", so their keys should
// differ from those three.
void write_json(json::Writer& w, const Event& event) {
  w.begin_object();
  w.key("schema_version");
  w.integer(event.schema_version);
  w.key("ts");
  w.string(event.ts);
  w.key("phase");
  w.string(event.phase);
  w.key("command");
  w.begin_object();
  w.key("argv");
  w.begin_array();
  for (const std::string& arg : event.command.argv) w.string(arg);
  w.end_array();
  if (event.command.exit_code) {
    w.key("exit_code");
    w.integer(*event.command.exit_code);
  }
  if (event.command.duration_s) {
    w.key("duration_s");
    w.number(*event.command.duration_s);
  }
  if (event.command.error) {
    w.key("error");
    w.string(*event.command.error);
  }
  w.end_object();
  if (event.device) {
    w.key("device");
    w.begin_object();
    w.key("sn");
    w.string(event.device->sn);
    w.key("device_type");
    w.string(event.device->device_type);
    w.end_object();
  }
  if (event.event) {
    const EventLayer& layer = *event.event;
    w.key("event");
    w.begin_object();
    w.key("op");
    w.string(layer.op);
    for (const json::Member& field : layer.fields) {
      w.key(field.key);
      w.value(field.value);
    }
    if (layer.result) {
      w.key("result");
      w.value(*layer.result);
    }
    if (layer.truncated) {
      w.key("truncated");
      w.boolean(true);
    }
    w.end_object();
  }
  w.end_object();
}

std::string event_line(const Event& event) {
  std::string out;
  out.reserve(256);
  // Compact style is what keeps an event on one line; pretty output would break the
  // one-object-per-line format of the file.
  json::Writer writer(out, json::Style::Compact);
  write_json(writer, event);
  return out;
}

StoredResult shorten_result(json::Value value) {
  const std::string text = json::to_compact(value);
  if (text.size() <= kResultLimit) return {std::move(value), false};
  std::size_t cost = 2;  // the quotes
  std::size_t kept = 0;
  std::string_view rest = text;
  // `cost` is the size of the string literal holding the first `kept` bytes. The loop stops at the
  // first character that does not fit, so the result is a true prefix. A string of 65,535 letters
  // has 65,537 bytes of text: 2 for the outer quotes, 2 for the escaped opening quote and 65,532
  // letters reach 65,536, and the last three letters and the closing quote are dropped.
  while (!rest.empty()) {
    const auto [char_cost, length] = string_cost(rest);
    if (cost + char_cost > kResultLimit) break;
    cost += char_cost;
    kept += length;
    rest.remove_prefix(length);
  }
  // Text cut in the middle is generally no longer valid JSON, so it is stored as a string rather
  // than as a value.
  return {json::Value(text.substr(0, kept)), true};
}

std::filesystem::path join_operation_log_file(const std::filesystem::path& directory,
                                              system_clock::time_point now) {
  return directory / ("cli_" + doctor::format_log_date(base::local_date(now)) + ".jsonl");
}

std::optional<std::filesystem::path> operation_log_path(
    const std::optional<std::filesystem::path>& log_dir, const Clock& clock) {
  if (!log_dir) return std::nullopt;
  return join_operation_log_file(*log_dir, clock.now());
}

void append_operation_log_event(const std::optional<std::filesystem::path>& path,
                                const Event& event, const LogCleaner& cleaner) {
  if (!path) {
    print_warning("failed to write operation log: could not determine log directory");
    return;
  }
  std::string line = event_line(event);
  line.push_back('\n');

  const std::filesystem::path directory = path->parent_path();
  // A bare file name has an empty parent path: there is no folder to create, and the cleaner below
  // gets "." instead.
  if (!directory.empty()) {
    if (auto made = sdk::ensure_log_dir(directory); !made) {
      print_warning_fmt("failed to write operation log: {}", made.error().message);
      return;
    }
  }
  // Never through a link at the file's name, never blocking on a FIFO, regular files only.
  auto opened = platform::open_for_append(*path);
  if (!opened) {
    print_warning_fmt("failed to write operation log: failed to open {}: {}", path->string(),
                      opened.error().message());
    return;
  }
  const int fd = opened->fd();
  struct stat st {};
  // The size has to be read before the write, since afterwards the file is no longer empty and a
  // new file could not be recognised.
  if (::fstat(fd, &st) != 0) {
    print_warning_fmt("failed to write operation log: failed to read the length of {}: {}",
                      path->string(), system_text(errno));
    return;
  }
  // One write of the whole line: with O_APPEND, lines of concurrent runs never mix.
  ssize_t written;
  // A write interrupted before it transferred anything returns -1 with EINTR, so repeating it
  // cannot duplicate the line.
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // Saved before `close`, which may change `errno`. A short write sets no error of its own and is
  // reported below as EIO.
  const int write_error = written < 0 ? errno : 0;
  opened->close();
  if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
    print_warning_fmt("failed to write operation log: failed to write {}: {}", path->string(),
                      system_text(write_error ? write_error : EIO));
    return;
  }
  // Runs only after a successful append, so at most once for each new file in the usual case. The
  // test of `cleaner` is needed because calling an empty `std::function` throws.
  if (st.st_size == 0 && cleaner) cleaner(directory.empty() ? "." : directory, *path);
}

void keep_recent_operation_logs(const std::filesystem::path& directory,
                                const std::filesystem::path& current) {
  sdk::clean_log_dir(directory, {"cli_"}, sdk::kDefaultLogKeep, current);
}

void OperationContext::set_device(std::string_view sn, std::string_view device_type) {
  std::lock_guard lock(mutex_);
  device_ = DeviceLayer{std::string(sn), std::string(device_type)};
}

void OperationContext::set_operation(std::string_view op, json::Object fields) {
  std::lock_guard lock(mutex_);
  // Replaces the whole layer, so neither the result nor the truncation flag of an earlier
  // operation can show up under the new one.
  operation_ = EventLayer{std::string(op), std::move(fields), std::nullopt, false};
}

void OperationContext::set_result(json::Value value) {
  // Shortening may cost time on a large value; do it before taking the lock.
  StoredResult stored = shorten_result(std::move(value));
  std::lock_guard lock(mutex_);
  // Order matters to callers: a result set before `set_operation` is lost, not kept for later.
  if (!operation_) return;
  operation_->result = std::move(stored.value);
  operation_->truncated = stored.truncated;
}

void OperationContext::record_error_code(CliErrorCode code) {
  std::lock_guard lock(mutex_);
  error_code_ = code;
}

std::optional<CliErrorCode> OperationContext::recorded_error_code() const {
  std::lock_guard lock(mutex_);
  return error_code_;
}

void OperationContext::record_error_text(std::string text) {
  std::lock_guard lock(mutex_);
  error_text_ = std::move(text);
}

void OperationContext::record_error(const CliError& error) {
  std::string text = error.message;
  // Code and text change under one lock, so two concurrent calls cannot leave the code of one
  // error beside the text of the other.
  std::lock_guard lock(mutex_);
  error_code_ = error.reason;
  error_text_ = std::move(text);
}

std::optional<std::string> OperationContext::recorded_error_text() const {
  std::lock_guard lock(mutex_);
  return error_text_;
}

Event OperationContext::started_event(std::span<const std::string> argv) const {
  Event event;
  event.ts = rfc3339_utc(clock_->now());
  event.phase = "started";
  event.command.argv.assign(argv.begin(), argv.end());
  return event;
}

// Copies the recorded state without clearing it, so repeated calls see the same device and
// operation. The recorded error text is not looked up here; only the `error` argument reaches the
// line.
Event OperationContext::finished_event(std::span<const std::string> argv, int exit_code,
                                       std::chrono::nanoseconds elapsed,
                                       const std::optional<std::string>& error) const {
  Event event;
  event.ts = rfc3339_utc(clock_->now());
  event.phase = "finished";
  event.command.argv.assign(argv.begin(), argv.end());
  event.command.exit_code = exit_code < 0 || exit_code > 255 ? 1 : exit_code;
  const auto count = elapsed.count();
  // Whole seconds and the rest are converted separately: 2,000,000,001 ns becomes 2.0 +
  // 0.000000001, logged as 2.000000001.
  event.command.duration_s =
      static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9;
  event.command.error = error;
  std::lock_guard lock(mutex_);
  event.device = device_;
  event.event = operation_;
  return event;
}

}  // namespace ovix::cli
