#pragma once

// How much of a parameter's value the device handle's GET and SET lines show: the compact JSON
// text (cut after 512 characters, with the full count), only its character count, or nothing.
// Only listed parameters and the levels below them are shown at all. The logging target
// "ovix_sdk::log::param_log" is a switch: nothing is written under it, but a filter that turns
// it off at info turns the values off.
//
// `param_log_value<T>` is declared here and instantiated once for every message-schema type
// in param_log.cpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovix::client {

/// The log class of a parameter path.
enum class ParamLogClass : std::uint8_t { Logged = 0, LengthOnly = 1, NotLogged = 2 };

/// The class of `path` (dotted or with '/'): a path matches a listed name when it equals it or
/// starts with it followed by '/'; the length-only names are tried first.
ParamLogClass param_log_policy(std::string_view path);

/// `json` shortened for `cls` (`Logged` or `LengthOnly`): "({n} chars)", the text itself up to
/// 512 characters, or its first 512 characters, "…" and "({n} chars)". Characters are Unicode
/// scalar values; n counts the whole text.
std::string shorten_param_log_text(ParamLogClass cls, std::string_view json);

/// The value text of parameter `path`, or none when logging at info is off (globally or for
/// the switch target) or the path is not shown. The value is serialized only when it is shown.
template <class T>
std::optional<std::string> param_log_value(std::string_view path, const T& value);

/// The same for the raw bytes of an encoded SET, shown as an array of numbers.
std::optional<std::string> param_log_bytes(std::string_view path,
                                           std::span<const std::uint8_t> bytes);

}  // namespace ovix::client
