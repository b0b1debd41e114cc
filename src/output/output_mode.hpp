#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovix::cli {

/// How a run reports: human text, one pretty JSON document (`--json`) or one compact JSON
/// object per line (`--jsonl`). Fixed once per run and passed by value to everything that
/// prints or prompts.
enum class OutputMode : std::uint8_t {
  Human = 0,
  Json = 1,
  Jsonl = 2,
};

/// The mode named by raw arguments, for paths that cannot rely on the parser (the crash
/// handler, argument errors): the arguments after the program name (`args[0]`) up to a lone
/// "--" are scanned; any "--jsonl" gives `Jsonl`, else any "--json" gives `Json`, else `Human`.
OutputMode output_mode_from_raw_args(std::span<const std::string> args) noexcept;
OutputMode output_mode_from_raw_args(int argc, const char* const* argv) noexcept;

}  // namespace ovix::cli
