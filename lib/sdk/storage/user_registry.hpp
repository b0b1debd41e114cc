#pragma once

// The SDK user registry: "registry.toml" in the users directory lists the SDK users and names
// the current one. Writers across processes exclude each other with a flock on
// "registry.lock"; readers take no lock and rely on the file being replaced by a rename.
// Nothing is kept in memory between calls: every operation loads the file afresh.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk {

/// One SDK user; the fields in their file order.
struct UserInfo {
  std::string user_id;  ///< empty for the default user
  std::string display_name;
  std::optional<std::string> description;
  bool is_default = false;
  std::string created_at;  ///< RFC 3339 UTC
  std::string updated_at;
  std::optional<std::string> external_id;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct UserRegistryFile {
  std::string current_user_id;
  std::vector<UserInfo> users;

  friend bool operator==(const UserRegistryFile&, const UserRegistryFile&) = default;
};

/// The registry's cross-process lock: an exclusive flock(2) on "registry.lock", which the
/// kernel lets go when the holder's process ends, however it ends. Releasing it (destruction)
/// removes the lock file, but only while the file at the path is still the one this guard
/// locked, and then lets the lock go.
class RegistryLock {
 public:
  RegistryLock(RegistryLock&& other) noexcept;
  RegistryLock& operator=(RegistryLock&&) = delete;
  RegistryLock(const RegistryLock&) = delete;
  ~RegistryLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<RegistryLock, SdkError> acquire_registry_lock();
  /// What tells our lock file from a later one at the same path (its inode cannot be reused
  /// while we keep it open).
  struct Identity {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  static Identity identity_of(const struct stat& st);
  RegistryLock(std::filesystem::path path, Identity identity, int fd)
      : path_(std::move(path)), identity_(identity), fd_(fd) {}
  std::filesystem::path path_;
  Identity identity_;
  int fd_ = -1;  ///< the locked open file
};

/// A user that is not registered yet: its record (id drawn, "u_" + a new UUID) and the folder
/// its data is written into until it is registered, "users/.staged-<pid>-<id>". `storage_id()`
/// names that folder wherever a user id builds a path. The folder is held (a lock) for as long
/// as the object lives and removed when the holder goes unregistered; one that no process holds
/// any more is removed by the next registry writer.
class StagedUser {
 public:
  StagedUser(StagedUser&& other) noexcept;
  StagedUser& operator=(StagedUser&&) = delete;
  StagedUser(const StagedUser&) = delete;
  ~StagedUser();

  const UserInfo& user() const { return user_; }
  const std::string& storage_id() const { return storage_id_; }

 private:
  friend Result<StagedUser, SdkError> stage_sdk_user(std::string_view display_name);
  friend Result<UserInfo, SdkError> register_staged_user(StagedUser& staged);
  StagedUser(UserInfo user, std::string storage_id, platform::File held)
      : user_(std::move(user)), storage_id_(std::move(storage_id)), held_(std::move(held)) {}
  UserInfo user_;
  std::string storage_id_;  ///< empty once registered or moved from
  platform::File held_;     ///< the staged folder, open and locked
};

/// Creates the users directory and takes the lock: up to 200 attempts of a non-waiting
/// exclusive flock on the lock file (created when missing), sleeping 10 ms while another
/// process holds it. A holder that still runs keeps the lock for as long as it runs; a file
/// that no process holds (its holder was killed) is taken at once. The holder writes its pid
/// and PID namespace into the file. After the attempts: `Internal` "timed out acquiring SDK
/// user registry lock <path>: another ovix process holds the registry (pid N)", the pid part
/// when the holder's file tells it, nothing changed. Once taken,
/// what killed writers left in the users directory goes: temporary files, staged users' folders
/// and folders that a killed registration left unregistered.
Result<RegistryLock, SdkError> acquire_registry_lock();

/// The registry text: `current_user_id`, then one `[[users]]` table per user, fields in order,
/// absent optional fields left out.
std::string serialize_user_registry(const UserRegistryFile& registry);

/// Reads a registry text. Unknown keys are ignored; a missing required key, a value of the
/// wrong type, a user id that fails `is_valid_user_storage_id` or one that two users share
/// fails with a message.
Result<UserRegistryFile, std::string> parse_user_registry(std::string_view text);

/// Loads the registry file (a missing file is the default user alone, current) and repairs it
/// in memory: a default user is put first when none is marked, an unknown current id becomes
/// the empty id.
Result<UserRegistryFile, SdkError> load_user_registry();

/// Writes the registry through "registry.toml.tmp" and a rename.
Result<void, SdkError> save_user_registry(const UserRegistryFile& registry);

/// The default user built now: empty id, "Default", `is_default`.
UserInfo default_sdk_user();

/// The current time as the registry stores it (`format_rfc3339_utc`).
std::string user_registry_now();

Result<std::vector<UserInfo>, SdkError> list_sdk_users();
/// The current user, or a default user built now when the current id names none.
Result<UserInfo, SdkError> current_sdk_user();
/// `Internal` "SDK user '<id>' not found".
Result<UserInfo, SdkError> find_sdk_user(std::string_view id);
/// A new user with the trimmed name (unique, case-sensitive) and id "u_<uuid>"; blank
/// optional texts count as absent. The current user does not change.
Result<UserInfo, SdkError> create_sdk_user(std::string_view display_name,
                                           std::optional<std::string_view> external_id,
                                           std::optional<std::string_view> description);
/// A user of the trimmed name (not empty, "user display_name must not be empty") whose data
/// is written before it is registered; the registry is neither locked nor read.
Result<StagedUser, SdkError> stage_sdk_user(std::string_view display_name);
/// Registers a staged user under the lock with the rules of `create_sdk_user` (the name and
/// the id unique): its folder becomes "users/<id>", then the registry is saved. A run killed
/// between the two leaves the folder marked unregistered, and the next registry writer removes
/// it. On failure the staged folder stays with the holder.
Result<UserInfo, SdkError> register_staged_user(StagedUser& staged);
/// Changes the given fields; a blank `external_id` or `description` clears it.
Result<UserInfo, SdkError> modify_sdk_user(std::string_view id,
                                           std::optional<std::string_view> display_name,
                                           std::optional<std::string_view> external_id,
                                           std::optional<std::string_view> description);
/// Removes the user's directory, then its entry; the default user becomes current when the
/// deleted user was.
Result<void, SdkError> delete_sdk_user(std::string_view id);
/// Makes the user current (the empty id selects the default user).
Result<UserInfo, SdkError> switch_sdk_user(std::string_view id);
/// The user a bundle of `id` belongs to: the existing user of that id, else a new one with
/// the name made unique by " (<last 8 characters of the id>)" and then "-2", "-3", ...
/// A refused id is `InvalidData` "invalid SDK user id for storage: <id>".
Result<UserInfo, SdkError> ensure_bundle_owner(std::string_view id, std::string_view display_name,
                                               std::optional<std::string_view> description);
/// Writes the user's hand model of `side` whole (temporary file, flush, rename) and returns
/// its path.
Result<std::filesystem::path, SdkError> write_user_hand_model(std::string_view id, HandSide side,
                                                              std::string_view content);

}  // namespace ovix::sdk
