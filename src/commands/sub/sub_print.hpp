#pragma once

// How `sub` prints what it receives, and the errors that end its receive loop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "output/cli_error.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli {

/// A received message's value as `sub` prints it: `write` writes `value` as a JSON writer's
/// next value, in the form of its JSON value (members in key order). A typed message writes
/// itself straight from its fields; nothing is built per message.
struct SubValue {
  void (*write)(base::json::Writer& writer, const void* value) = nullptr;
  const void* value = nullptr;

  /// A JSON value, which must outlive the printing.
  static SubValue of(const base::json::Value& json) noexcept;
};

/// Appends the text of one received message, with its final "\n": human "[{seq}] {compact
/// value}" or "[{seq}] <unrecognized message>"; `Json` the indented object {"len", "seq",
/// "value"} (absent values as null); `Jsonl` the compact value alone, or null.
void append_sub_message(std::string& out, OutputMode mode, std::uint64_t seq,
                        std::optional<SubValue> value, std::optional<std::uint64_t> len);
/// `append_sub_message`'s text of a JSON value.
std::string sub_message_text(OutputMode mode, std::uint64_t seq,
                             const std::optional<base::json::Value>& value,
                             std::optional<std::uint64_t> len);

/// Writes the text of `append_sub_message` on standard output (from one buffer kept for the
/// thread); false once standard output can no longer be written (a reader that went away), or
/// when Ctrl+C came while the write waited for a reader that does not read.
bool print_sub_message(OutputMode mode, std::uint64_t seq, std::optional<SubValue> value,
                       std::optional<std::uint64_t> len);

/// The seconds of a frame time-out as messages show them: shortest decimal, no fraction for
/// whole seconds ("5", "2.5").
std::string timeout_seconds_text(std::chrono::nanoseconds timeout);

/// No frame within `timeout`: `no_data` "no frame received within {}s; device is online but
/// silent" when the device answered the probe, else `connection_lost` "no frame received within
/// {}s; device may be offline".
CliError frame_timeout_error(std::chrono::nanoseconds timeout, bool device_online);

/// No frame within `timeout` because the topic's handler refuses its input: `no_data` "no frame
/// received within {}s; " followed by the handler's own text (`why`).
CliError refused_input_error(std::chrono::nanoseconds timeout, std::string_view why);

/// The text of a source that failed after `frames` items: "stream ended after {frames}/{count}
/// frames: {error}" with a count, else "stream ended after {frames} frames: {error}".
std::string stream_ended_message(std::string_view error_text, std::uint64_t frames,
                                 std::optional<std::uint64_t> count);

/// "subscribed to '{}' (Ctrl+C to stop)\n", or "(virtual, Ctrl+C to stop)" for a virtual topic.
std::string subscribed_line(std::string_view topic, bool is_virtual);

/// The notice of an interrupted loop.
inline constexpr std::string_view kSubInterruptedLine = "\ninterrupted, disconnecting...\n";

/// The warning after the first item whose step failed: "frame {} failed to {} ({}) (further
/// failures counted silently)".
std::string first_failure_warning(std::uint64_t seq, std::string_view verb, std::string_view text);
/// The summary warning: "{failures}/{frames} frames failed to {verb}".
std::string failure_summary_warning(std::uint64_t failures, std::uint64_t frames,
                                    std::string_view verb);

}  // namespace ovix::cli
