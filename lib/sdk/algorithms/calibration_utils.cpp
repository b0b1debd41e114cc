/*
 * Stateless conversions between what users or devices supply and what the SDK works with. Bad
 * input is answered in the return value: an error, a substitute name, the unknown code or an empty
 * optional.
 */
#include "sdk/algorithms/calibration_utils.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/trim.hpp"

namespace ovix::sdk::algorithms {

Result<bool, FieldValidationError> parse_hand_profile(std::string_view field, std::uint16_t code,
                                                      std::string_view text) {
  const std::string_view profile = base::trim_ascii_whitespace(text);
  if (profile == "ovixhand") return false;
  if (profile == "ovixhand2") return true;
  return fail(FieldValidationError{
      std::string(field), code,
      fmt::format("Invalid hand_profile \"{}\"; expected ovixhand or ovixhand2", text)});
}

std::string pose_file_component(std::string_view pose) {
  std::string out(pose);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    // Works on bytes, so a two-byte UTF-8 letter becomes two underscores.
    if (!keep) c = '_';
  }
  auto trim = [&](char c) {
    const auto first = out.find_first_not_of(c);
    out = first == std::string::npos ? std::string()
                                     : out.substr(first, out.find_last_not_of(c) - first + 1);
  };
  // The order matters: "._x_." loses its dots, then the underscores they enclosed, and gives "x".
  // In "_.._" the underscores shield the dots from the first trim, which leaves the ".." caught
  // below.
  trim('.');
  trim('_');
  if (out.empty() || out == "..") return "pose";
  return out;
}

std::uint8_t handedness_from_device(std::optional<std::uint8_t> value) {
  if (!value) return 2;
  if (*value == 1) return 0;
  if (*value == 2) return 1;
  OVIX_LOG_WARN(kCapabilityTarget,
                "device reported unknown handedness value {}, treating as unknown", *value);
  return 2;
}

std::string resource_path(std::string_view prefix, std::string_view name) {
  return fmt::format("{}/{}", prefix, name);
}

std::optional<SixByteReply> decode_six_byte_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 6 || bytes[0] != 2 || bytes[1] > 3) return std::nullopt;
  // Each byte is widened before its shift, so the top byte cannot reach an int's sign bit: 78 56
  // 34 12 gives 0x12345678.
  const std::uint32_t value = std::uint32_t{bytes[2]} | std::uint32_t{bytes[3]} << 8 |
                              std::uint32_t{bytes[4]} << 16 | std::uint32_t{bytes[5]} << 24;
  if (bytes[1] != 0 && value != 0) return std::nullopt;
  return SixByteReply{bytes[1], value};
}

}  // namespace ovix::sdk::algorithms
