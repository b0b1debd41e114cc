/*
 * Builds the texts that `sub` shows for messages, errors and warnings. append_sub_message lays out
 * one message in the chosen mode; sub_message_text returns that text as a string, and
 * print_sub_message sends it to standard output. The other functions only format their arguments,
 * and both time-out errors take their seconds from timeout_seconds_text.
 */
#include "commands/sub/sub_print.hpp"

#include <fmt/format.h>

#include <iterator>

#include "app/interrupt.hpp"
#include "base/json/write.hpp"
#include "base/text/float.hpp"
#include "output/stream.hpp"

namespace ovix::cli {

// The lambda captures nothing, so it converts to the plain function pointer `write`. It casts
// `value` back to the JSON type whose address is stored beside it, so the two members must be set
// as a pair.
SubValue SubValue::of(const base::json::Value& json) noexcept {
  return SubValue{[](base::json::Writer& writer, const void* v) {
                    writer.value(*static_cast<const base::json::Value*>(v));
                  },
                  &json};
}

// Appends without clearing, so a caller that reuses a buffer has to empty it first.
void append_sub_message(std::string& out, OutputMode mode, std::uint64_t seq,
                        std::optional<SubValue> value, std::optional<std::uint64_t> len) {
  using base::json::Style;
  using base::json::Writer;
  switch (mode) {
    case OutputMode::Human: {
      fmt::format_to(std::back_inserter(out), "[{}] ", seq);
      if (!value) {
        out.append("<unrecognized message>");
        // Leaves only the switch, so the line still gets its final newline.
        break;
      }
      Writer writer(out, Style::Compact);
      value->write(writer, value->value);
      break;
    }
    case OutputMode::Json: {
      // The members of the document in their key order: "len", "seq", "value".
      Writer writer(out, Style::Pretty);
      writer.begin_object();
      base::json::write_or_null(writer, "len", len);
      writer.key("seq");
      writer.integer(seq);
      writer.key("value");
      if (value) {
        value->write(writer, value->value);
      } else {
        // The key is already written, so a null has to follow for the object to stay valid JSON.
        writer.null();
      }
      writer.end_object();
      break;
    }
    case OutputMode::Jsonl: {
      Writer writer(out, Style::Compact);
      if (value) {
        value->write(writer, value->value);
      } else {
        // A message without a value still takes a line, which keeps the output lines in step with
        // the sequence numbers.
        writer.null();
      }
      break;
    }
  }
  out.push_back('\n');
}

std::string sub_message_text(OutputMode mode, std::uint64_t seq,
                             const std::optional<base::json::Value>& value,
                             std::optional<std::uint64_t> len) {
  std::string out;
  // The SubValue points into the caller's `value`, which outlives this call, so the JSON is not
  // copied.
  append_sub_message(out, mode, seq, value ? std::optional(SubValue::of(*value)) : std::nullopt,
                     len);
  return out;
}

bool print_sub_message(OutputMode mode, std::uint64_t seq, std::optional<SubValue> value,
                       std::optional<std::uint64_t> len) {
  // Clearing a string keeps its capacity in practice, so later messages rarely allocate; one
  // buffer per thread needs no lock.
  thread_local std::string line;
  line.clear();
  append_sub_message(line, mode, seq, value, len);
  // A reader that stopped reading must not hold the run past Ctrl+C.
  return write_to_unless(Stream::Stdout, line, &interrupted);
}

std::string timeout_seconds_text(std::chrono::nanoseconds timeout) {
  // Splits off the whole seconds so that they convert exactly: 2500ms gives 2 and a rest of
  // 500000000ns, which is 0.5, together "2.5".
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((timeout - whole).count()) / 1e9;
  return base::text::plain(seconds);
}

CliError frame_timeout_error(std::chrono::nanoseconds timeout, bool device_online) {
  const std::string seconds = timeout_seconds_text(timeout);
  if (device_online) {
    return CliError::make(
        CliErrorCode::NoData,
        fmt::format("no frame received within {}s; device is online but silent", seconds));
  }
  return CliError::make(
      CliErrorCode::ConnectionLost,
      fmt::format("no frame received within {}s; device may be offline", seconds));
}

CliError refused_input_error(std::chrono::nanoseconds timeout, std::string_view why) {
  return CliError::make(CliErrorCode::NoData, fmt::format("no frame received within {}s; {}",
                                                          timeout_seconds_text(timeout), why));
}

std::string stream_ended_message(std::string_view error_text, std::uint64_t frames,
                                 std::optional<std::uint64_t> count) {
  // Tests whether a count was given, not its value, so a count of 0 would still be shown as "/0".
  if (count) return fmt::format("stream ended after {}/{} frames: {}", frames, *count, error_text);
  return fmt::format("stream ended after {} frames: {}", frames, error_text);
}

std::string subscribed_line(std::string_view topic, bool is_virtual) {
  return fmt::format("subscribed to '{}' ({}Ctrl+C to stop)\n", topic,
                     is_virtual ? "virtual, " : "");
}

std::string first_failure_warning(std::uint64_t seq, std::string_view verb, std::string_view text) {
  return fmt::format("frame {} failed to {} ({}) (further failures counted silently)", seq, verb,
                     text);
}

std::string failure_summary_warning(std::uint64_t failures, std::uint64_t frames,
                                    std::string_view verb) {
  return fmt::format("{}/{} frames failed to {}", failures, frames, verb);
}

}  // namespace ovix::cli
