/*
 * Keeps one device's parameters in two TOML trees: a persistent one stored in a file per user and
 * device, and a runtime one held only in memory, which wins on reads. Writers check the key,
 * change a tree under its lock and mark the persistent one dirty; a save then tidies that tree and
 * replaces the file, or removes it when nothing is left. Locks are taken in the order persistent,
 * user, runtime, cache, and new code has to keep to it to avoid deadlock. A file that does not
 * parse is remembered as damage and moved aside before a save replaces it.
 */
#include "sdk/storage/param_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/log/log.hpp"
#include "platform/damaged_file.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/param_table.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/timestamp.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ovix_sdk::storage::params";
constexpr std::string_view kHandModelPath = "calibration.hand_model_path";
constexpr std::string_view kHandModelContent = "hand_model_content";

// Null stays null, so a missing key passes through. A found node is cloned because the caller uses
// it after the store's locks are released.
TomlNodePtr copy_of(const toml::node* node) {
  return node == nullptr ? nullptr : clone_node(*node);
}

}  // namespace

// The keys a glove accepts: `validate_key` refuses others there, and `get_value` reports a listed
// key without a value as not set instead of not found. The size is part of the type and changes
// with the rows; too few rows would leave blank entries at the end.
const std::array<SdkParamDescriptor, 20> kSdkParamDescriptors = {{
    {"visualization.waist_to_wrist_offset.position", 21},
    {"visualization.waist_to_wrist_offset.rpy", 21},
    {"calibration.hand_model_path", 12},
    {"imu_mount.thumb.r_dh_imu", 21},
    {"imu_mount.thumb.r_rx_imu", 21},
    {"imu_mount.index.r_dh_imu", 21},
    {"imu_mount.index.r_rx_imu", 21},
    {"imu_mount.middle.r_dh_imu", 21},
    {"imu_mount.middle.r_rx_imu", 21},
    {"imu_mount.ring.r_dh_imu", 21},
    {"imu_mount.ring.r_rx_imu", 21},
    {"imu_mount.pinky.r_dh_imu", 21},
    {"imu_mount.pinky.r_rx_imu", 21},
    {"imu_mount.palm.b_palm", 21},
    {"imu_mount.palm.b_palm_emf", 21},
    {"imu_mount.palm.b_palm_planted", 21},
    {"imu_mount.meta", 12},
    {"calibration.tip_offsets", 21},
    {"hand_model_content", 12},
    {"algorithms.tactile_binary.sensitivity", 10},
}};

// Compares whole keys, so a parent such as "imu_mount" is not a descriptor and a glove refuses a
// table set there in one go.
bool is_sdk_param_descriptor(std::string_view key) noexcept {
  for (const SdkParamDescriptor& d : kSdkParamDescriptors) {
    if (d.key == key) return true;
  }
  return false;
}

namespace {

// A stored table, or why the file holding it did not parse (none: it parsed or is missing).
struct StoredParams {
  fs::path path;
  toml::table table;
  std::optional<std::string> damage;
};

// Has three outcomes: a missing file gives an empty table, an unreadable one an error, and one
// that does not parse an empty table with `damage` set. The caller decides whether damage is
// fatal.
Result<StoredParams, SdkError> read_stored_params(std::string_view user_id, std::string_view sn) {
  auto path = user_params_path(user_id, sn);
  if (!path) return fail(path.error());
  StoredParams stored{*path, {}, std::nullopt};
  auto text = read_file_no_links(*path);
  if (!text) {
    // A device without saved parameters has no file yet, which is not a failure.
    if (text.error() == ENOENT) return stored;
    return fail(SdkError::internal(fmt::format("failed to read param file {}: {}", path->string(),
                                               std::strerror(text.error()))));
  }
  try {
    // The assignment happens only if parsing succeeds, so after an exception the table is still
    // empty.
    stored.table = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    stored.damage = fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                                e.source().begin.column);
  }
  return stored;
}

std::string parse_failure_text(const fs::path& path, std::string_view damage) {
  return fmt::format("failed to parse param file {}: {}", path.string(), damage);
}

}  // namespace

// The strict reader: damage becomes an error here, whereas `load_for_device` goes on with an empty
// store.
Result<toml::table, SdkError> read_param_table(std::string_view user_id, std::string_view sn) {
  auto stored = read_stored_params(user_id, sn);
  if (!stored) return fail(stored.error());
  if (stored->damage)
    return fail(SdkError::internal(parse_failure_text(stored->path, *stored->damage)));
  return std::move(stored->table);
}

// Takes its state as given, without reading or normalising. No `user` means a store that cannot be
// saved; `dirty` is true when the caller's normalising changed the table.
SdkParamStore::SdkParamStore(std::string sn, std::uint8_t device_class,
                             std::optional<std::string> user, toml::table persistent, bool dirty)
    : sn_(std::move(sn)),
      device_class_(device_class),
      persistent_(std::move(persistent)),
      user_(std::move(user)),
      dirty_(dirty) {}

Result<std::shared_ptr<SdkParamStore>, SdkError> SdkParamStore::load(std::string sn,
                                                                     std::uint8_t device_class,
                                                                     std::string user_id) {
  auto table = read_param_table(user_id, sn);
  if (!table) return fail(table.error());
  // A table changed by normalising starts out dirty, so the next save writes the new form even if
  // no value was set.
  const bool changed = normalize_param_table(device_class, *table);
  return std::make_shared<SdkParamStore>(std::move(sn), device_class, std::move(user_id),
                                         std::move(*table), changed);
}

Result<std::shared_ptr<SdkParamStore>, SdkError> SdkParamStore::load_for_current_user(
    std::string sn, std::uint8_t device_class) {
  auto user = current_sdk_user();
  if (!user) return fail(user.error());
  return load(std::move(sn), device_class, user->user_id);
}

// Tolerates a file that does not parse, so the device stays usable; failing to find the user or to
// read the file is still an error.
Result<std::shared_ptr<SdkParamStore>, SdkError> SdkParamStore::load_for_device(
    std::string sn, std::uint8_t device_class) {
  auto user = current_sdk_user();
  if (!user) return fail(user.error());
  auto stored = read_stored_params(user->user_id, sn);
  if (!stored) return fail(stored.error());
  const bool changed = normalize_param_table(device_class, stored->table);
  auto store = std::make_shared<SdkParamStore>(std::move(sn), device_class, user->user_id,
                                               std::move(stored->table), changed);
  if (stored->damage) {
    OVIX_LOG_WARN(kLogTarget, "{}; starting from an empty store",
                  parse_failure_text(stored->path, *stored->damage));
    // Kept so that `get_value` can say why a key is missing and `save_locked` can move the file
    // aside before writing.
    store->damage_ = std::move(stored->damage);
  }
  return store;
}

// Starts empty without reading the user's file, and not dirty, so `save` leaves that file alone
// until a persistent value changes.
Result<std::shared_ptr<SdkParamStore>, SdkError> SdkParamStore::new_for_current_user(
    std::string sn, std::uint8_t device_class) {
  auto user = current_sdk_user();
  if (!user) return fail(user.error());
  return std::make_shared<SdkParamStore>(std::move(sn), device_class, user->user_id, toml::table{},
                                         false);
}

// With no user bound, values can be set and read, but `save` and `set_values` return an error.
std::shared_ptr<SdkParamStore> SdkParamStore::in_memory(std::string sn, std::uint8_t device_class) {
  return std::make_shared<SdkParamStore>(std::move(sn), device_class, std::nullopt, toml::table{},
                                         false);
}

// Runs `read` while both trees are locked, since the node pointer is valid only that long; `read`
// must return a copy and take none of the store's locks. A runtime value hides the persistent one
// even when its type is not the one wanted, so `get_string` gives none if the runtime value is a
// number.
template <class Read>
auto SdkParamStore::read_value(std::string_view key, Read read) const {
  std::shared_lock persistent(persistent_mutex_);
  std::shared_lock runtime(runtime_mutex_);
  if (const toml::node* value = find_dotted(runtime_, key)) return read(value);
  return read(find_dotted(persistent_, key));
}

TomlNodePtr SdkParamStore::lookup(std::string_view key) const { return read_value(key, copy_of); }

// When the lookup finds nothing, the most specific reason is reported: a value blocking the path,
// then a damaged file, then a glove key that is not set, and last an unknown path.
Result<TomlNodePtr, SdkError> SdkParamStore::get_value(std::string_view key) const {
  if (TomlNodePtr value = lookup(key)) return value;
  {
    // `lookup` has released its locks by now; this one guards both the tree that
    // `value_in_the_way` walks and `damage_`.
    std::shared_lock persistent(persistent_mutex_);
    if (auto in_the_way = value_in_the_way(key)) return fail(std::move(*in_the_way));
    if (damage_) {
      std::shared_lock user(user_mutex_);
      auto path = user_params_path(user_.value_or(""), sn_);
      if (path) return fail(SdkError::internal(parse_failure_text(*path, *damage_)));
    }
  }
  if (device_class_ == core::kDeviceClassGlove && is_sdk_param_descriptor(key)) {
    return fail(SdkError::param_not_set(std::string(key)));
  }
  return fail(SdkError::path_not_found(std::string(key)));
}

// A value of another type gives none, just like a missing key.
std::optional<std::string> SdkParamStore::get_string(std::string_view key) const {
  return read_value(key, [](const toml::node* value) -> std::optional<std::string> {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string()->get();
  });
}

// Integers are converted and elements of other types skipped, so [1, 2.5, "x"] gives two numbers.
// A caller that needs a fixed count has to check the length; an empty array gives an empty list,
// not none.
std::optional<std::vector<float>> SdkParamStore::get_f32_list(std::string_view key) const {
  return read_value(key, [](const toml::node* value) -> std::optional<std::vector<float>> {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    const toml::array& array = *value->as_array();
    std::vector<float> out;
    out.reserve(array.size());
    for (const toml::node& element : array) {
      if (const auto* f = element.as_floating_point()) {
        out.push_back(static_cast<float>(f->get()));
      } else if (const auto* i = element.as_integer()) {
        out.push_back(static_cast<float>(i->get()));
      }
    }
    return out;
  });
}

Result<std::string, SdkError> SdkParamStore::current_sdk_user_id() const {
  std::shared_lock lock(user_mutex_);
  if (!user_) return fail(SdkError::internal("SDK user is not available"));
  return *user_;
}

// The answer stays true only while the caller holds `persistent_mutex_`, because `rebind_user`
// needs that lock to change the user. Both `set_values` and `save_if_dirty` call it that way.
Result<void, SdkError> SdkParamStore::check_bound(std::string_view expected) const {
  std::shared_lock lock(user_mutex_);
  if (!user_) return fail(SdkError::internal("SDK user is not available"));
  if (*user_ != expected) {
    return fail(SdkError::internal(fmt::format(
        "SDK user changed during operation: expected '{}', current '{}'", expected, *user_)));
  }
  return {};
}

// Takes no further lock, so it tells who was bound at that moment; the user may change right
// after.
Result<void, SdkError> SdkParamStore::ensure_user(std::string_view expected) const {
  return check_bound(expected);
}

// The restriction to listed keys applies to gloves; other device classes may store any key.
Result<void, SdkError> SdkParamStore::validate_key(std::string_view key) const {
  if (device_class_ == core::kDeviceClassGlove && !is_sdk_param_descriptor(key)) {
    return fail(SdkError::path_not_found(
        fmt::format("SDK parameter '{}' is not defined for this device", key)));
  }
  return {};
}

// An empty user id is the default user, which differs from no user at all: a store kept in memory
// passes this check. The user is a parameter because `set_values` checks the id it was given
// before it takes a lock.
Result<void, SdkError> SdkParamStore::check_default_user_rule(
    std::string_view key, const std::optional<std::string>& user) const {
  if (device_class_ == core::kDeviceClassGlove && key == kHandModelPath && user && user->empty()) {
    return fail(SdkError::unsupported_operation(
        "the default SDK user does not support a custom hand_model_path: online IK always uses "
        "the built-in default URDF. Switch to a named SDK user (SdkManager::switch_user) before "
        "setting hand_model_path"));
  }
  return {};
}

// For other device classes the same key is persisted like any other.
bool SdkParamStore::is_runtime_only(std::string_view key) const {
  return device_class_ == core::kDeviceClassGlove && key == kHandModelContent;
}

// The slots are emptied before the revision rises, so the new number does not appear while the old
// entries are still in place. Entries a reader already holds live on through their shared
// pointers.
void SdkParamStore::clear_hand_model_cache() {
  {
    std::unique_lock lock(cache_mutex_);
    cache_ = {};
  }
  revision_.fetch_add(1);
}

void SdkParamStore::invalidate_hand_model_cache() { clear_hand_model_cache(); }

// A slot out of range gives null, the same as an empty one; `set_hand_model_cache` ignores such a
// slot.
std::shared_ptr<const void> SdkParamStore::hand_model_cache(std::size_t slot) const {
  std::shared_lock lock(cache_mutex_);
  return slot < cache_.size() ? cache_[slot] : nullptr;
}

void SdkParamStore::set_hand_model_cache(std::size_t slot, std::shared_ptr<const void> entry) {
  std::unique_lock lock(cache_mutex_);
  if (slot < cache_.size()) cache_[slot] = std::move(entry);
}

// Finds a plain value on the way to `key`: a number stored at "imu_mount" blocks "imu_mount.meta",
// which needs a table there. The caller must hold `persistent_mutex_`; the runtime tree is not
// looked at.
std::optional<SdkError> SdkParamStore::value_in_the_way(std::string_view key) const {
  const std::optional<std::string_view> segment = segment_holding_value(persistent_, key);
  if (!segment) return std::nullopt;
  std::optional<std::string> user;
  {
    std::shared_lock lock(user_mutex_);
    user = user_;
  }
  std::string where = fmt::format("the in-memory parameter store of device {}", sn_);
  if (user) {
    if (auto path = user_params_path(*user, sn_)) where = "param file " + path->string();
  }
  return SdkError::invalid_config(
      fmt::format("{} holds a value at '{}' where a table is due for '{}'", where, *segment, key));
}

// The check comes first so that the error names the file and the blocking segment. The caller
// holds `persistent_mutex_` exclusively.
Result<void, SdkError> SdkParamStore::insert_persistent(std::string_view key,
                                                        const toml::node& value) {
  if (auto in_the_way = value_in_the_way(key)) return fail(std::move(*in_the_way));
  return insert_dotted(persistent_, key, value);
}

// Changes memory only; a persistent value reaches the file with a later save.
Result<void, SdkError> SdkParamStore::set_value(std::string_view key, const toml::node& value) {
  if (auto ok = validate_key(key); !ok) return ok;
  // Held from the user check to the insertion, so `rebind_user` cannot swap the user in between.
  std::unique_lock persistent(persistent_mutex_);
  {
    std::optional<std::string> user;
    {
      std::shared_lock lock(user_mutex_);
      user = user_;
    }
    if (auto ok = check_default_user_rule(key, user); !ok) return ok;
  }
  if (is_runtime_only(key)) {
    // A persistent copy would show up again once the runtime value is gone, so it is dropped
    // first.
    remove_dotted(persistent_, key);  // the dirty flag is left as it was
    std::unique_lock runtime(runtime_mutex_);
    if (auto ok = insert_dotted(runtime_, key, value); !ok) return ok;
  } else {
    if (auto ok = insert_persistent(key, value); !ok) return ok;
    dirty_ = true;
    if (key == kHandModelPath) clear_hand_model_cache();
  }
  // The event is recorded after the change succeeded and without the lock, so other threads need
  // not wait for it.
  persistent.unlock();
  record_params_update_event(key, sn_);
  return {};
}

// Writes a batch and saves it at once. If inserting or saving a persistent entry fails, the
// persistent tree goes back to what it was. `save_failed` becomes true only for a failed save,
// which lets the caller tell that from a refused key.
Result<void, SdkError> SdkParamStore::set_values(std::string_view user_id,
                                                 const std::vector<ParamEntry>& entries,
                                                 bool* save_failed) {
  if (save_failed != nullptr) *save_failed = false;
  const std::optional<std::string> user{std::string(user_id)};
  // The whole batch is checked before anything changes, so a bad last key leaves the earlier ones
  // unwritten. The null check also covers the dereferences below.
  for (const auto& [key, value] : entries) {
    if (!value) return fail(SdkError::internal(fmt::format("no value given for '{}'", key)));
    if (auto ok = validate_key(key); !ok) return ok;
    if (auto ok = check_default_user_rule(key, user); !ok) return ok;
  }
  // The pointers refer into `entries`, which stays unchanged for the whole call.
  std::vector<const ParamEntry*> runtime_entries;
  std::vector<const ParamEntry*> persistent_entries;
  bool touches_model_path = false;
  for (const ParamEntry& e : entries) {
    (is_runtime_only(e.first) ? runtime_entries : persistent_entries).push_back(&e);
    touches_model_path = touches_model_path || e.first == kHandModelPath;
  }

  std::unique_lock persistent(persistent_mutex_);
  // The entries were checked against `user_id`; this confirms under the lock that it is still the
  // bound user.
  if (auto ok = check_bound(user_id); !ok) return ok;
  if (!persistent_entries.empty()) {
    const bool was_dirty = dirty_.load();
    // Copied for rollback: if the third entry cannot be inserted, the first two are undone as
    // well.
    toml::table before = persistent_;
    for (const ParamEntry* e : persistent_entries) {
      if (auto ok = insert_persistent(e->first, *e->second); !ok) {
        persistent_ = std::move(before);
        return ok;
      }
    }
    dirty_ = true;
    if (auto ok = save_locked(user_id); !ok) {
      // Restoring the copy also undoes the tidying and the "meta" table that `save_locked` may
      // have added.
      persistent_ = std::move(before);
      dirty_ = was_dirty;
      if (save_failed != nullptr) *save_failed = true;
      return ok;
    }
  } else if (dirty_) {
    // A batch with runtime entries alone still writes out persistent changes left by earlier
    // calls.
    if (auto ok = save_locked(user_id); !ok) {
      if (save_failed != nullptr) *save_failed = true;
      return ok;
    }
  }
  {
    // Comes after the save, so a failed save leaves the runtime tree as it was.
    std::unique_lock runtime(runtime_mutex_);
    for (const ParamEntry* e : runtime_entries) {
      if (auto ok = insert_dotted(runtime_, e->first, *e->second); !ok) return ok;
    }
  }
  if (touches_model_path) clear_hand_model_cache();
  persistent.unlock();
  // Each key written is a parameter update, as through `set_value`; recorded after the save.
  for (const ParamEntry& e : entries) record_params_update_event(e.first, sn_);
  return {};
}

// With a user bound the value is saved at once through `set_values`; without one it stays in
// memory and a warning is logged.
Result<void, SdkError> SdkParamStore::set_value_persisted(std::string_view key,
                                                          const toml::node& value) {
  std::optional<std::string> user;
  {
    std::shared_lock lock(user_mutex_);
    user = user_;
  }
  if (!user) {
    if (auto ok = set_value(key, value); !ok) return ok;
    // `exchange` returns the former flag, so the warning appears once per store even when several
    // threads get here together.
    if (!unpersisted_logged_.exchange(true)) {
      OVIX_LOG_WARN(kLogTarget,
                    "SDK parameters of device {} are kept in memory only: no SDK user is "
                    "bound, so they are not persisted",
                    sn_);
    }
    return {};
  }
  std::vector<ParamEntry> entries;
  entries.emplace_back(std::string(key), clone_node(value));
  // If the user was rebound since the copy above, `set_values` refuses the write instead of
  // putting the value in the new user's file.
  return set_values(*user, entries);
}

// Removes the key from both trees, as a copy left in one would become visible again. The runtime
// value is returned if there was one, since it is what readers saw; the file changes only with a
// later save.
TomlNodePtr SdkParamStore::remove_value(std::string_view key) {
  std::unique_lock persistent(persistent_mutex_);
  std::unique_lock runtime(runtime_mutex_);
  TomlNodePtr from_persistent = remove_dotted(persistent_, key);
  TomlNodePtr from_runtime = remove_dotted(runtime_, key);
  if (!from_persistent && !from_runtime) return nullptr;
  // Losing a runtime value alone does not call for a save.
  if (from_persistent) dirty_ = true;
  if (key == kHandModelPath) clear_hand_model_cache();
  return from_runtime ? std::move(from_runtime) : std::move(from_persistent);
}

Result<void, SdkError> SdkParamStore::save() {
  auto user = current_sdk_user_id();
  if (!user) return fail(user.error());
  return save_if_dirty(*user);
}

// A clean store does not touch the disk, so a damaged file stays where it is until there is
// something to save.
Result<void, SdkError> SdkParamStore::save_if_dirty(std::string_view user_id) {
  std::unique_lock persistent(persistent_mutex_);
  if (auto ok = check_bound(user_id); !ok) return ok;
  if (!dirty_) return {};
  return save_locked(user_id);
}

// The caller holds `persistent_mutex_` exclusively and has checked the user. `dirty_` is cleared
// only on success, so after a failure a later save can try again.
Result<void, SdkError> SdkParamStore::save_locked(std::string_view user_id) {
  normalize_param_table(device_class_, persistent_);
  // Each save adds this table itself; left in, it would keep the tree from ever counting as empty.
  // Only the top-level table goes, so "imu_mount.meta" is untouched.
  persistent_.erase("meta");
  prune_empty_tables(persistent_);
  auto path = user_params_path(user_id, sn_);
  if (!path) return fail(path.error());
  if (damage_) {
    // The file on disk did not parse: it is kept aside before anything replaces or removes it.
    auto moved = platform::move_damaged_file_aside(*path, "param file", *damage_);
    // A file that is already gone leaves nothing to keep. Any other failure stops the save, so the
    // content that did not parse is not overwritten.
    if (!moved && moved.error() != std::errc::no_such_file_or_directory) {
      return fail(SdkError::internal(fmt::format(
          "param file {} failed to parse and could not be moved aside: {}; it was not saved over",
          path->string(), moved.error().message())));
    }
    // Without this the next save would move the newly written file aside as damaged.
    damage_.reset();
  }
  // A missing file reads back as an empty table, so removing it loses nothing.
  if (persistent_.empty()) {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(SdkError::internal(
          fmt::format("failed to remove empty param file {}: {}", path->string(), ec.message())));
    }
    dirty_ = false;
    return {};
  }
  if (auto ok = ensure_parent_dir(*path); !ok) return ok;
  // Stays in the tree after the save, so these values can be read back like parameters.
  persistent_.insert_or_assign(
      "meta", toml::table{{"device_sn", sn_}, {"last_modified", rfc3339_utc_now()}});
  // The text is built in memory first, so a failure to serialise leaves the file as it was.
  std::ostringstream text;
  try {
    text << toml::toml_formatter(persistent_) << '\n';
  } catch (const std::exception& e) {
    return fail(SdkError::internal(fmt::format("failed to serialize params: {}", e.what())));
  }
  if (auto ok = write_file_atomically(*path, text.str(), "param file"); !ok) {
    return fail(SdkError::internal(ok.error()));
  }
  dirty_ = false;
  return {};
}

// Replaces the former user's data with a table the caller has already read. Unsaved changes are
// discarded, so they must be saved before this call.
void SdkParamStore::rebind_user(std::string user_id, toml::table table) {
  const bool changed = normalize_param_table(device_class_, table);
  {
    // Tree, user and runtime values change under one hold of this lock, so readers cannot see one
    // user's values under another's id.
    std::unique_lock persistent(persistent_mutex_);
    persistent_ = std::move(table);
    std::unique_lock user(user_mutex_);
    user_ = std::move(user_id);
    std::unique_lock runtime(runtime_mutex_);
    runtime_ = toml::table{};
    // The damage described the former user's file; kept, it would make the next save move the new
    // user's file aside.
    damage_.reset();
    dirty_ = changed;
  }
  clear_hand_model_cache();
}

}  // namespace ovix::sdk
