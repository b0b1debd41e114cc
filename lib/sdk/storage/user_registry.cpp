#include "sdk/storage/user_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/text/trim.hpp"
#include "core/codec/toml_library.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/ids.hpp"
#include "sdk/storage/timestamp.hpp"
#include "sdk/storage/toml_writer.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using base::trim_ascii_whitespace;

constexpr int kLockAttempts = 200;
constexpr auto kLockPause = std::chrono::milliseconds(10);

fs::path lock_path() { return sdk_users_dir() / "registry.lock"; }

Result<void, SdkError> create_users_dir() {
  std::error_code ec;
  fs::create_directories(sdk_users_dir(), ec);
  if (ec) {
    return fail(SdkError::internal(fmt::format("failed to create SDK users directory {}: {}",
                                               sdk_users_dir().string(), ec.message())));
  }
  return {};
}

std::optional<std::string> non_blank(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim_ascii_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool name_taken(const UserRegistryFile& registry, std::string_view name,
                std::string_view except_id = {}, bool has_exception = false) {
  for (const UserInfo& u : registry.users) {
    if (has_exception && u.user_id == except_id) continue;
    if (u.display_name == name) return true;
  }
  return false;
}

bool external_id_taken(const UserRegistryFile& registry, std::string_view external_id,
                       std::string_view except_id = {}, bool has_exception = false) {
  for (const UserInfo& u : registry.users) {
    if (has_exception && u.user_id == except_id) continue;
    if (u.external_id && *u.external_id == external_id) return true;
  }
  return false;
}

UserInfo* find_user(UserRegistryFile& registry, std::string_view id) {
  for (UserInfo& u : registry.users) {
    if (u.user_id == id) return &u;
  }
  return nullptr;
}

bool is_registered(const UserRegistryFile& registry, std::string_view id) {
  for (const UserInfo& u : registry.users) {
    if (u.user_id == id) return true;
  }
  return false;
}

SdkError user_not_found(std::string_view id) {
  return SdkError::internal(fmt::format("SDK user '{}' not found", id));
}

constexpr std::string_view kStagedPrefix = ".staged-";
/// The file in a user's folder whose registration has not completed.
constexpr const char* kUnregisteredMark = ".unregistered";

/// The writer's pid in a staged user's folder name (".staged-" + the pid + "-" + the id); none
/// for another name.
std::optional<pid_t> staged_writer(std::string_view name) {
  if (!name.starts_with(kStagedPrefix)) return std::nullopt;
  name.remove_prefix(kStagedPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  return platform::pid_from_text(name.substr(0, dash));
}

SdkError user_dir_failure(const fs::path& dir, int error) {
  return SdkError::internal(fmt::format("failed to create SDK user directory {}: {}", dir.string(),
                                        std::strerror(error)));
}

/// A staged folder's name and the descriptor that holds it.
struct HeldStagedDir {
  std::string storage;
  platform::File held;
};

/// Creates the staged folder of the user `id`, held from its creation on (so that no sweep of
/// another process removes it while this one fills it) and marked unregistered.
Result<HeldStagedDir, SdkError> make_staged_dir(std::string_view id) {
  if (auto ok = create_users_dir(); !ok) return fail(ok.error());
  std::string storage =
      std::string(kStagedPrefix) + platform::writer_pid_text() + "-" + std::string(id);
  const fs::path dir = sdk_user_dir(storage);
  platform::File users(::open(sdk_users_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (users.fd() < 0) return fail(user_dir_failure(dir, errno));
  auto held = platform::create_held_dir_at(users.fd(), storage, 0755);
  if (!held) return fail(user_dir_failure(dir, held.error().value()));
  platform::File mark(::openat(held->fd(), kUnregisteredMark,
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (mark.fd() < 0) {
    const int e = errno;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return fail(user_dir_failure(dir, e));
  }
  return HeldStagedDir{std::move(storage), std::move(*held)};
}

/// Moves the staged folder `storage` onto the user's folder, then saves the registry with the
/// user appended; the mark goes last. A kill between the rename and the save leaves a marked
/// folder that no registry entry names, which `remove_unfinished_user_dirs` removes.
Result<void, SdkError> publish_user(UserRegistryFile& registry, const UserInfo& user,
                                    const std::string& storage) {
  const fs::path from = sdk_user_dir(storage);
  const fs::path to = sdk_user_dir(user.user_id);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(user_dir_failure(to, errno));
  }
  registry.users.push_back(user);
  if (auto ok = save_user_registry(registry); !ok) {
    registry.users.pop_back();
    // Not registered: the folder is the staged one again, for its holder to remove.
    ::rename(to.c_str(), from.c_str());
    return fail(ok.error());
  }
  ::unlink((to / kUnregisteredMark).c_str());
  return {};
}

/// A user with no data yet: its folder is made under a staged name and registered with
/// `publish_user`; a failure leaves neither the folder nor the entry.
Result<void, SdkError> register_new_user(UserRegistryFile& registry, const UserInfo& user) {
  auto staged = make_staged_dir(user.user_id);
  if (!staged) return fail(staged.error());
  if (auto ok = publish_user(registry, user, staged->storage); !ok) {
    std::error_code ignored;
    fs::remove_all(sdk_user_dir(staged->storage), ignored);
    return fail(ok.error());
  }
  return {};
}

/// Under the lock: the folders of staged users that no process holds, and the marked folders
/// of registrations that a kill cut short (removed when no user of the registry owns them, else
/// only unmarked). No living writer is between its rename and its save while the lock is held.
/// A folder the registry names is a user's, whatever its name; with a registry that does not
/// load, nothing is removed (it is left for the operation to report).
void remove_unfinished_user_dirs() {
  const fs::path users = sdk_users_dir();
  const auto registry = load_user_registry();
  if (!registry) return;
  platform::remove_dead_writers_entries(users, [&](std::string_view name) -> std::optional<pid_t> {
    if (is_registered(*registry, name)) return std::nullopt;
    return staged_writer(name);
  });
  std::vector<fs::path> marked;
  std::error_code ec;
  for (fs::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind) ||
        (it->path().filename().string().starts_with(kStagedPrefix) &&
         !is_registered(*registry, it->path().filename().string()))) {
      continue;
    }
    struct stat st {};
    if (::lstat((it->path() / kUnregisteredMark).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      marked.push_back(it->path());
    }
  }
  for (const fs::path& dir : marked) {
    if (is_registered(*registry, dir.filename().string())) {
      ::unlink((dir / kUnregisteredMark).c_str());
    } else {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
}

// Reads a required or optional text field of a user table.
Result<std::string, std::string> required_string(const toml::table& t, std::string_view key,
                                                 std::size_t index) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return fail(fmt::format("users[{}]: missing field `{}`", index, key));
  const auto* value = node->as_string();
  if (value == nullptr) return fail(fmt::format("users[{}].{}: expected a string", index, key));
  return value->get();
}

Result<std::optional<std::string>, std::string> optional_string(const toml::table& t,
                                                                std::string_view key,
                                                                std::size_t index) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::optional<std::string>();
  const auto* value = node->as_string();
  if (value == nullptr) return fail(fmt::format("users[{}].{}: expected a string", index, key));
  return std::optional<std::string>(value->get());
}

Result<UserInfo, std::string> parse_user(const toml::table& t, std::size_t index) {
  UserInfo u;
  auto id = required_string(t, "user_id", index);
  if (!id) return fail(id.error());
  if (!is_valid_user_storage_id(*id)) {
    return fail(fmt::format("users[{}]: {}", index, invalid_user_id_text(*id)));
  }
  u.user_id = std::move(*id);
  auto name = required_string(t, "display_name", index);
  if (!name) return fail(name.error());
  u.display_name = std::move(*name);
  auto description = optional_string(t, "description", index);
  if (!description) return fail(description.error());
  u.description = std::move(*description);
  const toml::node* is_default = t.get("is_default");
  if (is_default == nullptr)
    return fail(fmt::format("users[{}]: missing field `is_default`", index));
  if (!is_default->is_boolean()) {
    return fail(fmt::format("users[{}].is_default: expected a boolean", index));
  }
  u.is_default = is_default->as_boolean()->get();
  auto created = required_string(t, "created_at", index);
  if (!created) return fail(created.error());
  u.created_at = std::move(*created);
  auto updated = required_string(t, "updated_at", index);
  if (!updated) return fail(updated.error());
  u.updated_at = std::move(*updated);
  auto external = optional_string(t, "external_id", index);
  if (!external) return fail(external.error());
  u.external_id = std::move(*external);
  return u;
}

/// This process's PID namespace as the kernel names it ("pid:[<inode>]"); empty when unknown.
std::string pid_namespace() {
  char name[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", name, sizeof name - 1);
  return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string();
}

/// Written into the lock file by its holder once it holds the lock: its pid and its PID
/// namespace, so that a writer that gives up can say who holds the registry.
void write_lock_holder(int fd) {
  const std::string text = fmt::format("{} {}\n", ::getpid(), pid_namespace());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

/// Who holds the lock whose file is open at `fd`, as a waiter words it: "pid N", with "in
/// another PID namespace" when the holder's is known not to be ours (there N may name another
/// process); empty when the file does not tell (a holder that has not written it yet).
std::string read_lock_holder(int fd) {
  char buffer[96];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return {};
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto blank = text.find(' ');
  const auto end = text.find('\n');
  if (blank == std::string_view::npos || end == std::string_view::npos || end < blank) return {};
  const auto pid = platform::pid_from_text(text.substr(0, blank));
  if (!pid) return {};
  const std::string_view space = text.substr(blank + 1, end - blank - 1);
  const std::string ours = pid_namespace();
  if (!space.empty() && !ours.empty() && space != ours) {
    return fmt::format("pid {} in another PID namespace", *pid);
  }
  return fmt::format("pid {}", *pid);
}

}  // namespace

// ---- lock ----

RegistryLock::Identity RegistryLock::identity_of(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

RegistryLock::RegistryLock(RegistryLock&& other) noexcept
    : path_(std::move(other.path_)), identity_(other.identity_), fd_(other.fd_) {
  other.fd_ = -1;
}

RegistryLock::~RegistryLock() {
  if (fd_ < 0) return;
  // The file goes before the lock does, so that a waiter that opened it meanwhile sees, once
  // it holds the lock, that the path no longer names its file, and starts over; a writer that
  // comes later makes a new file. Nothing is done between the two but letting go. A file that
  // is no longer ours (removed and made again by hand) is not ours to remove.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && identity_of(st) == identity_) ::unlink(path_.c_str());
  ::close(fd_);
}

Result<RegistryLock, SdkError> acquire_registry_lock() {
  if (auto ok = create_users_dir(); !ok) return fail(ok.error());
  const fs::path path = lock_path();
  const auto failed = [&](int error) {
    return fail(SdkError::internal(fmt::format("failed to acquire SDK user registry lock {}: {}",
                                               path.string(), std::strerror(error))));
  };
  std::string holder;  // what the last holder seen wrote of itself
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // The kernel holds the lock for the open file, and lets go of it when the holder's process
    // ends in any way: a file that a killed holder left is taken at once. A holder that still
    // runs keeps it for as long as it runs, however long that is: its file is never removed
    // under it, so that no writer saves over what it is about to save.
    platform::File file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.fd() < 0) {
      if (errno != ENOENT) return failed(errno);
      // The folder went meanwhile.
      if (auto ok = create_users_dir(); !ok) return fail(ok.error());
      continue;
    }
    struct stat mine {};
    if (::fstat(file.fd(), &mine) != 0) return failed(errno);
    int locked;
    do {
      locked = ::flock(file.fd(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
      struct stat named {};
      if (::lstat(path.c_str(), &named) != 0 ||
          RegistryLock::identity_of(named) != RegistryLock::identity_of(mine)) {
        continue;  // released and removed between our open and our lock
      }
      write_lock_holder(file.fd());
      // Writes of killed user commands into users' folders ("<user>/models", "<user>/params")
      // that no later command writes into again.
      remove_dead_temporary_siblings_below(sdk_users_dir(), 2);
      remove_unfinished_user_dirs();
      return RegistryLock(path, RegistryLock::identity_of(mine), file.release());
    }
    if (errno != EWOULDBLOCK) return failed(errno);
    holder = read_lock_holder(file.fd());
    file.close();
    std::this_thread::sleep_for(kLockPause);
  }
  return fail(SdkError::internal(fmt::format(
      "timed out acquiring SDK user registry lock {}: another ovix process holds the registry{}",
      path.string(), holder.empty() ? std::string() : " (" + holder + ")")));
}

// ---- file ----

std::string serialize_user_registry(const UserRegistryFile& registry) {
  TomlWriter w;
  w.string("current_user_id", registry.current_user_id);
  for (const UserInfo& u : registry.users) {
    w.array_table("users");
    w.string("user_id", u.user_id);
    w.string("display_name", u.display_name);
    if (u.description) w.string("description", *u.description);
    w.boolean("is_default", u.is_default);
    w.string("created_at", u.created_at);
    w.string("updated_at", u.updated_at);
    if (u.external_id) w.string("external_id", *u.external_id);
  }
  return std::move(w).text();
}

Result<UserRegistryFile, std::string> parse_user_registry(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("{} at line {} column {}", e.description(), where.line, where.column));
  }
  UserRegistryFile registry;
  const toml::node* current = doc.get("current_user_id");
  if (current == nullptr) return fail(std::string("missing field `current_user_id`"));
  if (!current->is_string()) return fail(std::string("current_user_id: expected a string"));
  registry.current_user_id = current->as_string()->get();
  const toml::node* users = doc.get("users");
  if (users == nullptr) return fail(std::string("missing field `users`"));
  const toml::array* list = users->as_array();
  if (list == nullptr) return fail(std::string("users: expected an array of tables"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* t = (*list)[i].as_table();
    if (t == nullptr) return fail(fmt::format("users[{}]: expected a table", i));
    auto user = parse_user(*t, i);
    if (!user) return fail(user.error());
    // Every operation picks a user by its id: a second user of the same id would be made
    // current, changed or deleted with the first.
    for (std::size_t earlier = 0; earlier < registry.users.size(); ++earlier) {
      if (registry.users[earlier].user_id == user->user_id) {
        return fail(fmt::format("user id '{}' appears twice (users[{}] and users[{}])",
                                user->user_id, earlier, i));
      }
    }
    registry.users.push_back(std::move(*user));
  }
  return registry;
}

std::string user_registry_now() { return rfc3339_utc_now(); }

UserInfo default_sdk_user() {
  const std::string now = user_registry_now();
  return UserInfo{"", "Default", std::nullopt, true, now, now, std::nullopt};
}

Result<UserRegistryFile, SdkError> load_user_registry() {
  const fs::path path = user_registry_path();
  auto text = read_file_no_links(path);
  if (!text) {
    if (text.error() == ENOENT) return UserRegistryFile{"", {default_sdk_user()}};
    return fail(SdkError::internal(fmt::format("failed to read SDK user registry {}: {}",
                                               path.string(), std::strerror(text.error()))));
  }
  auto registry = parse_user_registry(*text);
  if (!registry) {
    return fail(SdkError::internal(
        fmt::format("failed to parse SDK user registry {}: {}", path.string(), registry.error())));
  }
  bool has_default = false;
  for (const UserInfo& u : registry->users) has_default = has_default || u.is_default;
  if (!has_default) registry->users.insert(registry->users.begin(), default_sdk_user());
  if (find_user(*registry, registry->current_user_id) == nullptr) registry->current_user_id.clear();
  return std::move(*registry);
}

Result<void, SdkError> save_user_registry(const UserRegistryFile& registry) {
  if (auto ok = create_users_dir(); !ok) return fail(ok.error());
  const fs::path target = user_registry_path();
  const fs::path temp = sdk_users_dir() / "registry.toml.tmp";
  const auto failure = replace_file_via(temp, target, serialize_user_registry(registry));
  if (!failure) return {};
  if (failure->step == ReplaceFailure::Step::Rename) {
    return fail(SdkError::internal(fmt::format("failed to replace SDK user registry {}: {}",
                                               target.string(), std::strerror(failure->error))));
  }
  return fail(SdkError::internal(fmt::format("failed to write SDK user registry temp file {}: {}",
                                             temp.string(), std::strerror(failure->error))));
}

// ---- operations ----

Result<std::vector<UserInfo>, SdkError> list_sdk_users() {
  return load_user_registry().map([](UserRegistryFile r) { return std::move(r.users); });
}

Result<UserInfo, SdkError> current_sdk_user() {
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  if (const UserInfo* u = find_user(*registry, registry->current_user_id)) return *u;
  return default_sdk_user();
}

Result<UserInfo, SdkError> find_sdk_user(std::string_view id) {
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  if (const UserInfo* u = find_user(*registry, id)) return *u;
  return fail(user_not_found(id));
}

Result<UserInfo, SdkError> create_sdk_user(std::string_view display_name,
                                           std::optional<std::string_view> external_id,
                                           std::optional<std::string_view> description) {
  const std::string name(trim_ascii_whitespace(display_name));
  if (name.empty()) return fail(SdkError::internal("user display_name must not be empty"));
  const std::optional<std::string> external = non_blank(external_id);
  const std::optional<std::string> text = non_blank(description);

  auto lock = acquire_registry_lock();
  if (!lock) return fail(lock.error());
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  if (name_taken(*registry, name)) {
    return fail(SdkError::internal(fmt::format("SDK user display_name '{}' already exists", name)));
  }
  if (external && external_id_taken(*registry, *external)) {
    return fail(SdkError::internal(
        fmt::format("external_id '{}' is already bound to an SDK user", *external)));
  }
  std::string id = new_sdk_user_id();
  while (find_user(*registry, id) != nullptr) id = new_sdk_user_id();
  const std::string now = user_registry_now();
  UserInfo user{id, name, text, false, now, now, external};
  if (auto ok = register_new_user(*registry, user); !ok) return fail(ok.error());
  return user;
}

StagedUser::StagedUser(StagedUser&& other) noexcept
    : user_(std::move(other.user_)),
      storage_id_(std::move(other.storage_id_)),
      held_(std::move(other.held_)) {
  other.storage_id_.clear();
}

StagedUser::~StagedUser() {
  if (storage_id_.empty()) return;
  std::error_code ignored;
  fs::remove_all(sdk_user_dir(storage_id_), ignored);
}

Result<StagedUser, SdkError> stage_sdk_user(std::string_view display_name) {
  const std::string name(trim_ascii_whitespace(display_name));
  if (name.empty()) return fail(SdkError::internal("user display_name must not be empty"));
  const std::string id = new_sdk_user_id();
  auto staged = make_staged_dir(id);
  if (!staged) return fail(staged.error());
  const std::string now = user_registry_now();
  return StagedUser(UserInfo{id, name, std::nullopt, false, now, now, std::nullopt},
                    std::move(staged->storage), std::move(staged->held));
}

Result<UserInfo, SdkError> register_staged_user(StagedUser& staged) {
  if (staged.storage_id_.empty()) return fail(SdkError::internal("staged user has no folder"));
  auto lock = acquire_registry_lock();
  if (!lock) return fail(lock.error());
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  UserInfo& user = staged.user_;
  if (name_taken(*registry, user.display_name)) {
    return fail(SdkError::internal(
        fmt::format("SDK user display_name '{}' already exists", user.display_name)));
  }
  // The id names no folder yet: one that another user took meanwhile is drawn again.
  while (find_user(*registry, user.user_id) != nullptr) user.user_id = new_sdk_user_id();
  user.created_at = user.updated_at = user_registry_now();
  if (auto ok = publish_user(*registry, user, staged.storage_id_); !ok) return fail(ok.error());
  staged.storage_id_.clear();
  return user;
}

Result<UserInfo, SdkError> modify_sdk_user(std::string_view id,
                                           std::optional<std::string_view> display_name,
                                           std::optional<std::string_view> external_id,
                                           std::optional<std::string_view> description) {
  if (id.empty()) return fail(SdkError::internal("default SDK user cannot be modified"));
  // A given but blank external id clears it.
  std::optional<std::optional<std::string>> external_change;
  if (external_id) external_change = non_blank(external_id);

  auto lock = acquire_registry_lock();
  if (!lock) return fail(lock.error());
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  std::optional<std::string> name;
  if (display_name) {
    name = std::string(trim_ascii_whitespace(*display_name));
    if (name->empty()) return fail(SdkError::internal("user display_name must not be empty"));
    if (name_taken(*registry, *name, id, true)) {
      return fail(
          SdkError::internal(fmt::format("SDK user display_name '{}' already exists", *name)));
    }
  }
  if (external_change && *external_change &&
      external_id_taken(*registry, **external_change, id, true)) {
    return fail(SdkError::internal(
        fmt::format("external_id '{}' is already bound to an SDK user", **external_change)));
  }
  UserInfo* user = find_user(*registry, id);
  if (user == nullptr) return fail(user_not_found(id));
  if (name) user->display_name = *name;
  if (external_change) user->external_id = *external_change;
  if (description) user->description = non_blank(description);
  user->updated_at = user_registry_now();
  const UserInfo updated = *user;
  if (auto ok = save_user_registry(*registry); !ok) return fail(ok.error());
  return updated;
}

Result<void, SdkError> delete_sdk_user(std::string_view id) {
  if (id.empty()) return fail(SdkError::internal("default SDK user cannot be deleted"));
  auto lock = acquire_registry_lock();
  if (!lock) return fail(lock.error());
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  if (find_user(*registry, id) == nullptr) return fail(user_not_found(id));
  if (auto ok = validate_user_storage_id(id); !ok) return fail(ok.error());
  const fs::path dir = sdk_user_dir(id);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) {
      return fail(SdkError::internal(fmt::format(
          "failed to remove SDK user directory {}; user registry was left unchanged, retry "
          "delete_user: {}",
          dir.string(), ec.message())));
    }
  }
  std::erase_if(registry->users, [&](const UserInfo& u) { return u.user_id == id; });
  if (registry->current_user_id == id) registry->current_user_id.clear();
  return save_user_registry(*registry);
}

Result<UserInfo, SdkError> switch_sdk_user(std::string_view id) {
  auto lock = acquire_registry_lock();
  if (!lock) return fail(lock.error());
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  const UserInfo* user = find_user(*registry, id);
  if (user == nullptr) return fail(user_not_found(id));
  const UserInfo chosen = *user;
  registry->current_user_id = std::string(id);
  if (auto ok = save_user_registry(*registry); !ok) return fail(ok.error());
  return chosen;
}

Result<UserInfo, SdkError> ensure_bundle_owner(std::string_view id, std::string_view display_name,
                                               std::optional<std::string_view> description) {
  if (!is_valid_user_storage_id(id)) return fail(SdkError::invalid_data(invalid_user_id_text(id)));
  if (id.empty()) return default_sdk_user();
  const std::string name(trim_ascii_whitespace(display_name));
  if (name.empty()) return fail(SdkError::internal("bundle owner display_name must not be empty"));

  auto lock = acquire_registry_lock();
  if (!lock) return fail(lock.error());
  auto registry = load_user_registry();
  if (!registry) return fail(registry.error());
  if (const UserInfo* existing = find_user(*registry, id)) {
    const UserInfo found = *existing;
    if (auto ok = save_user_registry(*registry); !ok) return fail(ok.error());
    return found;
  }
  std::string chosen = name;
  if (name_taken(*registry, chosen)) {
    const std::string_view suffix = id.size() >= 9 ? id.substr(id.size() - 8) : id;
    chosen = fmt::format("{} ({})", name, suffix);
    for (std::size_t n = 2; name_taken(*registry, chosen); ++n) {
      chosen = fmt::format("{} ({}-{})", name, suffix, n);
    }
  }
  const std::string now = user_registry_now();
  UserInfo user{std::string(id), chosen, non_blank(description), false, now, now, std::nullopt};
  if (auto ok = register_new_user(*registry, user); !ok) return fail(ok.error());
  return user;
}

Result<fs::path, SdkError> write_user_hand_model(std::string_view id, HandSide side,
                                                 std::string_view content) {
  auto target = user_hand_model_path(id, side);
  if (!target) return fail(target.error());
  if (auto ok = ensure_parent_dir(*target); !ok) return fail(ok.error());
  const fs::path temp = temporary_sibling(*target);
  const auto failure = replace_file_via(temp, *target, content);
  if (!failure) return *target;
  if (failure->step == ReplaceFailure::Step::Rename) {
    return fail(
        SdkError::internal(fmt::format("failed to publish hand model {} -> {}: {}", temp.string(),
                                       target->string(), std::strerror(failure->error))));
  }
  // A file system that refuses the bytes (full, over quota, failing) is the storage's failure,
  // not the program's; a full one is named, as the folder to make room in.
  return fail(
      SdkError::storage(platform::write_failure_text(temp, temp.parent_path(), failure->error)));
}

}  // namespace ovix::sdk
