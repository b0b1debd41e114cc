/*
 * Translates client errors into SDK errors. Most kinds map directly through one switch, but a
 * protocol error carries its cause only as text, so that text is parsed for a device status or a
 * named query failure. The parsers are strict and return nothing when in doubt, which leads to an
 * internal error that keeps the full text. A recognised device status is attached to the result,
 * and says_session_gone later reads it from there.
 */
#include "sdk/client_error.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace ovix::sdk {
namespace {

using client::ClientError;

// Codes 0 to 22 are accepted; from 23 on a number is not treated as a status.
constexpr std::uint16_t kStatusCount = 23;

/// "Server error: N": N exactly as the decimal rendering of a status below 23.
std::optional<std::uint16_t> server_error_code(std::string_view rest) {
  std::string_view digits = rest;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint16_t code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // The number must fill the whole text: "5 items" stops early, and 70000 does not fit in 16 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // Comparing with the rendered number refuses other spellings: "007" parses as 7, but "7" differs
  // from "007".
  if (std::to_string(code) != rest || code >= kStatusCount) return std::nullopt;
  return code;
}

/// "Device returned error: NAME (0xHHHH)": split at the last " (0x"; four hex digits, the
/// closing parenthesis at the very end, and NAME the status's own display text.
std::optional<std::uint16_t> device_error_code(std::string_view rest) {
  const auto at = rest.rfind(" (0x");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view name = rest.substr(0, at);
  // For "NAME (0x0005)" this leaves "0005)"; without the parenthesis exactly four digits must
  // remain, giving 5.
  std::string_view tail = rest.substr(at + 4);
  if (!tail.ends_with(')')) return std::nullopt;
  tail.remove_suffix(1);
  if (tail.size() != 4) return std::nullopt;
  std::uint16_t code = 0;
  const auto [stop, error] = std::from_chars(tail.data(), tail.data() + 4, code, 16);
  if (error != std::errc() || stop != tail.data() + 4) return std::nullopt;
  if (code >= kStatusCount) return std::nullopt;
  // Name and number must agree; a text whose two halves contradict each other yields no status.
  if (core::to_string(static_cast<core::StatusCode>(code)) != name) return std::nullopt;
  return code;
}

// Gives a status its own error variant where there is one and nothing otherwise. `msg` is the
// complete text, prefixes included, so the detail stays in the variants that take it.
std::optional<SdkError> from_status(std::uint16_t code, const std::string& msg) {
  switch (code) {
    case 2:
      return SdkError::invalid_data(msg);
    case 3:
      return SdkError::path_not_found(msg);
    case 4:
      return SdkError::access_denied(msg, "requested");
    case 5:
      return SdkError::operation_timeout();
    case 12:
      return SdkError::resource_busy(msg);
    case 19:
      return SdkError::session_already_exists();
    case 21:
      return SdkError::node_offline(msg);
    case 22:
      return SdkError::storage(msg);
    default:
      return std::nullopt;
  }
}

/// "Zenoh query error: " texts: a get or set failure named by its status.
std::optional<SdkError> from_zenoh_text(std::string_view rest, const std::string& msg) {
  bool stripped = false;
  // Strips one prefix at most: "GET error: get failed: Busy" becomes "Busy" and maps to
  // resource_busy. Without one of these prefixes the names below are not tried.
  for (std::string_view p :
       {"GET error: get failed: ", "SET error: set failed: ", "get failed: ", "set failed: "}) {
    if (rest.starts_with(p)) {
      rest.remove_prefix(p.size());
      stripped = true;
      break;
    }
  }
  if (!stripped) return std::nullopt;
  if (rest == "ResourceNotFound") return SdkError::path_not_found(msg);
  if (rest == "AccessDenied") return SdkError::access_denied(msg, "requested");
  if (rest == "InvalidData") return SdkError::invalid_data(msg);
  if (rest == "NodeOffline") return SdkError::node_offline(msg);
  if (rest == "Busy") return SdkError::resource_busy(msg);
  if (rest == "Timeout") return SdkError::operation_timeout();
  if (rest == "StorageError") return SdkError::storage(msg);
  return std::nullopt;
}

/// The device's status in a protocol error's text ("Server error: N" or "Device returned
/// error: NAME (0xHHHH)"); none for any other text.
std::optional<std::uint16_t> device_status_in(std::string_view t) {
  // 14 and 23 are the lengths of the two prefixes and must change along with them.
  if (t.starts_with("Server error: ")) return server_error_code(t.substr(14));
  if (t.starts_with("Device returned error: ")) return device_error_code(t.substr(23));
  return std::nullopt;
}

SdkError from_protocol_text(const std::string& msg) {
  // The prefixes are cut from a view only, so `msg` still holds the whole text for the resulting
  // error.
  std::string_view t = msg;
  if (t.starts_with("Protocol error: ")) t.remove_prefix(16);
  if (t.starts_with("Zenoh query error: ")) {
    // A query text with an unknown name falls through to the internal error at the end.
    if (auto mapped = from_zenoh_text(t.substr(19), msg)) return std::move(*mapped);
  } else if (auto code = device_status_in(t)) {
    // The status travels with the error, whichever variant it became.
    std::optional<SdkError> mapped = from_status(*code, msg);
    // Status 7, for example, has no variant of its own: it becomes an internal error that still
    // carries status 7.
    SdkError error = mapped ? std::move(*mapped) : SdkError::internal("Protocol error: " + msg);
    return std::move(error).with_device_status(static_cast<core::StatusCode>(*code));
  }
  return SdkError::internal("Protocol error: " + msg);
}

}  // namespace

SdkError from_client_error(ClientError error) {
  using Kind = ClientError::Kind;
  switch (error.kind()) {
    case Kind::DeviceNotFound:
    case Kind::SnNotFound:
      return SdkError::device_not_found();
    case Kind::MultipleDevicesFound:
      return SdkError::multiple_devices_found(error.count(), error.text());
    case Kind::ConnectionTimeout:
      return SdkError::connection_timeout();
    case Kind::OperationTimeout:
      return SdkError::operation_timeout();
    case Kind::Disconnected:
      return SdkError::disconnected();
    case Kind::SchemaMismatch:
      return SdkError::schema_mismatch(error.expected_schema(), error.actual_schema(),
                                       error.text());
    case Kind::PathNotFound:
      return SdkError::path_not_found(error.text());
    case Kind::DeserializeError:
      return SdkError::deserialize_error("from client");
    case Kind::SerializeError:
      return SdkError::serialize_error();
    case Kind::NoData:
      return SdkError::no_data();
    case Kind::ClockJump:
      return SdkError::clock_jump(error.utc_delta_us(), error.mono_delta_us());
    case Kind::InvalidConfig:
      return SdkError::invalid_config(error.text());
    case Kind::Unsupported:
      return SdkError::unsupported_operation(error.text());
    case Kind::Session:
      // A session error is sorted by its inner kind, which must be present for this kind of client
      // error.
      switch (error.session_error()->kind()) {
        case client::SessionError::Kind::NotEstablished:
          return SdkError::disconnected();
        case client::SessionError::Kind::AlreadyExists:
          return SdkError::session_already_exists();
        default:
          return SdkError::internal(error.message());
      }
    case Kind::Protocol:
      // Only this branch can attach a device status to the result.
      return from_protocol_text(error.text());
    default:
      return SdkError::internal(error.message());
  }
}

// An error without a device status answers false, whatever its text says.
bool says_session_gone(const SdkError& error) {
  const std::optional<core::StatusCode> status = error.device_status();
  return status && core::says_session_gone(*status);
}

}  // namespace ovix::sdk
