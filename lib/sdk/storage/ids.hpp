#pragma once

// The rules for names that become path components: SDK user ids and device serial numbers.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// Whether `id` may name a user's storage folder: empty (the default user), or 1 to 80 bytes
/// of ASCII letters, digits, ".", "_" and "-", neither "." nor "..", and none of the registry's
/// own file names ("registry.toml", "registry.lock", "registry.toml.tmp").
bool is_valid_user_storage_id(std::string_view id) noexcept;

/// "invalid SDK user id for storage: <id>".
std::string invalid_user_id_text(std::string_view id);

/// `is_valid_user_storage_id`, else `Internal` with `invalid_user_id_text`.
Result<void, SdkError> validate_user_storage_id(std::string_view id);

/// Whether `sn` may name a device's file or folder: 1 to 64 bytes of ASCII letters, digits,
/// ".", "_" and "-", neither "." nor "..".
bool is_valid_device_sn(std::string_view sn) noexcept;

/// `is_valid_device_sn`, else `Internal` "invalid device serial number '<sn>'; expected a
/// non-empty safe device serial name".
Result<void, SdkError> validate_device_sn(std::string_view sn);

/// A new user id: "u_" and a random version-4 UUID in lower-case hyphenated form.
std::string new_sdk_user_id();

/// A random id for temporary file names: 32 lower-case hexadecimal digits.
std::string temporary_name_id();

}  // namespace ovix::sdk
