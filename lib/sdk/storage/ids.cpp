/*
 * Decides which names may become path components and makes new random ones. User ids and serial
 * numbers share one byte and length check; user ids add the empty default and the reserved
 * registry names.
 */
#include "sdk/storage/ids.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/uuid.hpp"

namespace ovix::sdk {
namespace {

// An allow list: separators, colons, spaces, NUL and the bytes of non-ASCII UTF-8 characters are
// refused because they are not on it.
bool is_safe_name_byte(char c) noexcept {
  return base::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
}

bool is_safe_name(std::string_view name, std::size_t max_size) noexcept {
  if (name.empty() || name.size() > max_size || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!is_safe_name_byte(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_user_storage_id(std::string_view id) noexcept {
  if (id.empty()) return true;
  // The comparison is exact, so "registry.TOML" passes as an ordinary name.
  if (id == "registry.toml" || id == "registry.lock" || id == "registry.toml.tmp") return false;
  return is_safe_name(id, 80);
}

std::string invalid_user_id_text(std::string_view id) {
  return fmt::format("invalid SDK user id for storage: {}", id);
}

Result<void, SdkError> validate_user_storage_id(std::string_view id) {
  if (is_valid_user_storage_id(id)) return {};
  return fail(SdkError::internal(invalid_user_id_text(id)));
}

bool is_valid_device_sn(std::string_view sn) noexcept { return is_safe_name(sn, 64); }

Result<void, SdkError> validate_device_sn(std::string_view sn) {
  if (is_valid_device_sn(sn)) return {};
  return fail(SdkError::internal(fmt::format(
      "invalid device serial number '{}'; expected a non-empty safe device serial name", sn)));
}

// 2 + 36 = 38 bytes, well within the limit of 80 for a user id.
std::string new_sdk_user_id() { return "u_" + base::uuid_hyphenated(base::random_uuid_v4()); }

std::string temporary_name_id() { return base::uuid_simple(base::random_uuid_v4()); }

}  // namespace ovix::sdk
