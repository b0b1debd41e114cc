#pragma once

// The SDK-side parameters of one device for one SDK user: a persistent layer backed by
// "<user base>/params/<serial number>.toml" and a runtime layer that is never stored, both
// addressed by dotted keys. Shared by reference between a device handle, its handlers and
// procedures; every operation may be called from any thread.
//
// Lock order: persistent layer, then bound user, then runtime layer.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/codec/toml_library.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/param_table.hpp"

namespace ovix::sdk {

/// One SDK-side parameter of the glove: its dotted key and the schema id of its value (21 a
/// list of 64-bit floats, 12 a string, 10 a 64-bit float).
struct SdkParamDescriptor {
  std::string_view key;
  std::uint16_t schema_id;
};

/// The glove's SDK-side parameters, in order.
extern const std::array<SdkParamDescriptor, 20> kSdkParamDescriptors;

/// Whether `key` is one of `kSdkParamDescriptors`.
bool is_sdk_param_descriptor(std::string_view key) noexcept;

/// The key of the tactile sensitivity, which user-data bundles carry with the calibration.
inline constexpr std::string_view kTactileSensitivityKey = "algorithms.tactile_binary.sensitivity";

/// The stored table of a user's device, without a store: an empty table when the file does
/// not exist. `Internal` "failed to read param file <path>: <error>" or "failed to parse param
/// file <path>: <error>".
Result<toml::table, SdkError> read_param_table(std::string_view user_id, std::string_view sn);

/// A value of the store's key-value entries.
using ParamEntry = std::pair<std::string, TomlNodePtr>;

class SdkParamStore {
 public:
  /// The user's stored table, normalised (dirty when normalisation changed it).
  static Result<std::shared_ptr<SdkParamStore>, SdkError> load(std::string sn,
                                                               std::uint8_t device_class,
                                                               std::string user_id);
  /// `load` for the registry's current user.
  static Result<std::shared_ptr<SdkParamStore>, SdkError> load_for_current_user(
      std::string sn, std::uint8_t device_class);
  /// The store a device handle uses: `load_for_current_user`, except that a stored file that
  /// fails to parse gives an empty store that remembers why: a key it lacks fails with that
  /// parse error (not as unset), and its first save moves the file aside (same folder, a
  /// ".corrupt-<time>" suffix, said on standard error) before anything is written; a file that
  /// cannot be moved aside is never saved over.
  static Result<std::shared_ptr<SdkParamStore>, SdkError> load_for_device(
      std::string sn, std::uint8_t device_class);
  /// An empty store bound to the registry's current user; the file is not read.
  static Result<std::shared_ptr<SdkParamStore>, SdkError> new_for_current_user(
      std::string sn, std::uint8_t device_class);
  /// An empty, unbound store: readable and writable in memory, never saved.
  static std::shared_ptr<SdkParamStore> in_memory(std::string sn, std::uint8_t device_class);

  const std::string& device_sn() const { return sn_; }
  std::uint8_t device_class() const { return device_class_; }

  /// A copy of the value: the runtime layer first, then the persistent layer.
  TomlNodePtr lookup(std::string_view key) const;
  /// `lookup`, else `ParamNotSet` (a glove descriptor key) or `PathNotFound` with the key;
  /// `InvalidConfig` naming the file when a leading segment of the key holds a value (a
  /// hand-edited file), as every write of such a key fails.
  Result<TomlNodePtr, SdkError> get_value(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  /// The float and integer elements of an array value, as 32-bit floats.
  std::optional<std::vector<float>> get_f32_list(std::string_view key) const;

  /// The bound user id; `Internal` "SDK user is not available" when unbound.
  Result<std::string, SdkError> current_sdk_user_id() const;
  /// `Internal` "SDK user changed during operation: expected '<expected>', current
  /// '<bound>'" when another user is bound.
  Result<void, SdkError> ensure_user(std::string_view expected) const;

  /// Stores the value in memory (the runtime layer for runtime-only keys) without saving.
  Result<void, SdkError> set_value(std::string_view key, const toml::node& value);
  /// Stores several values and saves for `user_id`, all or nothing: on any failure, the
  /// store's own save's included, the store is left as it was. `save_failed`, when given, is
  /// set to whether the failure was the save's (the values were accepted).
  Result<void, SdkError> set_values(std::string_view user_id,
                                    const std::vector<ParamEntry>& entries,
                                    bool* save_failed = nullptr);
  /// A write that persists at once: `set_values` for the bound user with the one entry; an
  /// unbound store keeps the value in memory and logs once that it is not persisted.
  Result<void, SdkError> set_value_persisted(std::string_view key, const toml::node& value);
  /// Removes the key from both layers; the removed value (the runtime layer's first).
  TomlNodePtr remove_value(std::string_view key);

  /// Saves for the bound user when dirty.
  Result<void, SdkError> save();
  Result<void, SdkError> save_if_dirty(std::string_view user_id);
  /// Switches to another user's table (normalised); empties the runtime layer.
  void rebind_user(std::string user_id, toml::table table);
  /// Clears the hand-model cache and increments the revision.
  void invalidate_hand_model_cache();

  /// Grows whenever the effective hand model may have changed.
  std::uint64_t revision() const { return revision_.load(); }
  bool dirty() const { return dirty_.load(); }

  /// The hand-model cache's two entries (left, right); their content belongs to the handlers
  /// that fill them.
  std::shared_ptr<const void> hand_model_cache(std::size_t slot) const;
  void set_hand_model_cache(std::size_t slot, std::shared_ptr<const void> entry);

  SdkParamStore(std::string sn, std::uint8_t device_class, std::optional<std::string> user,
                toml::table persistent, bool dirty);

 private:
  Result<void, SdkError> validate_key(std::string_view key) const;
  Result<void, SdkError> check_default_user_rule(std::string_view key,
                                                 const std::optional<std::string>& user) const;
  bool is_runtime_only(std::string_view key) const;
  Result<void, SdkError> check_bound(std::string_view expected) const;  // takes user_mutex_
  Result<void, SdkError> save_locked(std::string_view user_id);         // persistent_mutex_ held
  void clear_hand_model_cache();
  /// `InvalidConfig` naming the stored file (or the unbound store's device) and the leading
  /// segments of `key` that hold a value where a table is due; none when nothing is in the way.
  /// persistent_mutex_ held; takes user_mutex_.
  std::optional<SdkError> value_in_the_way(std::string_view key) const;
  /// Stores `value` under `key` in the persistent layer, refused with `value_in_the_way`'s
  /// error; persistent_mutex_ held.
  Result<void, SdkError> insert_persistent(std::string_view key, const toml::node& value);
  /// `read` of the value under `key` (the runtime layer first) or of nullptr, under the locks.
  template <class Read>
  auto read_value(std::string_view key, Read read) const;

  const std::string sn_;
  const std::uint8_t device_class_;
  mutable std::shared_mutex persistent_mutex_;
  toml::table persistent_;
  mutable std::shared_mutex user_mutex_;
  std::optional<std::string> user_;
  mutable std::shared_mutex runtime_mutex_;
  toml::table runtime_;
  mutable std::shared_mutex cache_mutex_;
  std::array<std::shared_ptr<const void>, 2> cache_;
  std::atomic<std::uint64_t> revision_{0};
  std::atomic<bool> dirty_{false};
  std::atomic<bool> unpersisted_logged_{false};
  std::optional<std::string> damage_;  // why the stored file failed to parse; persistent_mutex_
};

}  // namespace ovix::sdk
