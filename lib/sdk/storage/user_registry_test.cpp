/*
 * Exercises the on-disk SDK user registry through its public calls: reading and repairing
 * registry.toml, creating, changing and deleting users, the inter-process lock, staged users, and
 * the paths and model files in each user's folder. A test first makes a TestHome if it touches
 * storage, so the registry and folders it then writes by hand or through the API lie under that
 * home. The lock tests fork real processes, because who holds the lock and whether a writer is
 * still alive can only be shown across processes. Taking the registry lock also sweeps leftovers,
 * so several tests plant files, acquire and release the lock, and then look at what is left.
 * Timing bounds there rest on a wait of about two seconds before a refusal.
 */
#include "sdk/storage/user_registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"
#include "support/holding_child.hpp"
#include "support/user_namespace.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using testing::TestHome;

std::string message(const SdkError& e) { return e.message(); }

// A missing registry file is not an error: it reads as a registry holding just the default user,
// whose id is the empty string.
TEST(UserRegistry, AnEmptyHomeHasOnlyTheDefaultUserAndNoFile) {
  TestHome home;
  const auto users = list_sdk_users();
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not asked
  // of a result that holds a value.
  ASSERT_TRUE(users) << message(users.error());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].user_id, "");
  EXPECT_EQ((*users)[0].display_name, "Default");
  EXPECT_TRUE((*users)[0].is_default);
  const auto current = current_sdk_user();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->display_name, "Default");
  // Listing and looking up the current user must stay pure reads; even the storage root may not
  // appear as a side effect.
  EXPECT_FALSE(fs::exists(home.storage_root()));
}

// An absent optional drops its whole line, while an empty string is still written: the default
// user has `user_id = ""` but no description or external_id line. Quotes inside a value are
// escaped, so Ana "A" is stored as Ana \"A\".
TEST(UserRegistry, FileLayoutKeepsFieldOrderAndLeavesOutAbsentFields) {
  // The fields are filled by position: id, name, description, default flag, created, updated,
  // external id. A field added or moved in UserInfo shifts these values.
  const UserRegistryFile registry{
      "u_1",
      {UserInfo{"", "Default", std::nullopt, true, "2026-01-01T00:00:00+00:00",
                "2026-01-01T00:00:00+00:00", std::nullopt},
       UserInfo{"u_1", "Ana \"A\"", "left-handed", false, "2026-01-02T03:04:05.120+00:00",
                "2026-01-02T03:04:05.120+00:00", "ext-9"}}};
  const std::string text = serialize_user_registry(registry);
  EXPECT_EQ(text,
            "current_user_id = \"u_1\"\n"
            "\n[[users]]\n"
            "user_id = \"\"\n"
            "display_name = \"Default\"\n"
            "is_default = true\n"
            "created_at = \"2026-01-01T00:00:00+00:00\"\n"
            "updated_at = \"2026-01-01T00:00:00+00:00\"\n"
            "\n[[users]]\n"
            "user_id = \"u_1\"\n"
            "display_name = \"Ana \\\"A\\\"\"\n"
            "description = \"left-handed\"\n"
            "is_default = false\n"
            "created_at = \"2026-01-02T03:04:05.120+00:00\"\n"
            "updated_at = \"2026-01-02T03:04:05.120+00:00\"\n"
            "external_id = \"ext-9\"\n");
  // Reading the text back must give an equal registry, which shows that absent fields return as
  // nullopt and that the escaped quotes survive.
  const auto parsed = parse_user_registry(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, registry);
}

// The file names a current user it does not list and has no default user. Loading falls back to
// the empty id and puts a default entry in front, so one stored user becomes two, with Ana at
// index 1. Keys the parser does not know are ignored, and a timestamp such as "t" is accepted as
// plain text.
TEST(UserRegistry, LoadRepairsAMissingDefaultAndAnUnknownCurrentUser) {
  TestHome home;
  test::write_file(user_registry_path(),
                   "current_user_id = \"u_gone\"\n"
                   "extra = 1\n"
                   "[[users]]\nuser_id = \"u_1\"\ndisplay_name = \"Ana\"\nis_default = false\n"
                   "created_at = \"t\"\nupdated_at = \"t\"\nunknown = \"ignored\"\n");
  const auto registry = load_user_registry();
  ASSERT_TRUE(registry) << message(registry.error());
  EXPECT_EQ(registry->current_user_id, "");
  ASSERT_EQ(registry->users.size(), 2u);
  EXPECT_TRUE(registry->users[0].is_default);
  EXPECT_EQ(registry->users[1].display_name, "Ana");
}

// Repair covers a missing default and an unknown current user only. Syntax errors, missing fields,
// wrong types, unusable ids and duplicate ids fail the load, with a reason that gives the line or
// the zero-based user index.
TEST(UserRegistry, BrokenFilesAreParseErrorsAndStayUntouched) {
  struct Case {
    const char* text;
    // Looked for as a part of the message, after the fixed prefix that names the registry file.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"current_user_id = \n", "at line 1"},
      {"[[users]]\nuser_id = \"\"\n", "missing field `current_user_id`"},
      {"current_user_id = \"\"\n", "missing field `users`"},
      {"current_user_id = \"\"\n[[users]]\nuser_id = \"\"\n",
       "users[0]: missing field `display_name`"},
      {"current_user_id = \"\"\n[[users]]\nuser_id = \"x\"\ndisplay_name = \"X\"\n"
       "is_default = \"no\"\ncreated_at = \"t\"\nupdated_at = \"t\"\n",
       "users[0].is_default: expected a boolean"},
      {"current_user_id = \"\"\n[[users]]\nuser_id = \"../../etc\"\ndisplay_name = \"X\"\n"
       "is_default = false\ncreated_at = \"t\"\nupdated_at = \"t\"\n",
       "users[0]: invalid SDK user id for storage: ../../etc"},
      {"current_user_id = \"b\"\n[[users]]\nuser_id = \"b\"\ndisplay_name = \"B\"\n"
       "is_default = false\ncreated_at = \"t\"\nupdated_at = \"t\"\n"
       "[[users]]\nuser_id = \"b\"\ndisplay_name = \"C\"\n"
       "is_default = false\ncreated_at = \"t\"\nupdated_at = \"t\"\n",
       "user id 'b' appears twice (users[0] and users[1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new home for each case keeps one broken file from influencing the next.
    TestHome home;
    test::write_file(user_registry_path(), c.text);
    const auto loaded = list_sdk_users();
    ASSERT_FALSE(loaded);
    const std::string text = message(loaded.error());
    EXPECT_TRUE(text.starts_with("Internal error: failed to parse SDK user registry " +
                                 user_registry_path().string() + ": "))
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // Writers must refuse as well. If create started from an empty registry when parsing failed,
    // its save would replace the users still readable in the broken text; the byte comparison
    // below would show that.
    EXPECT_FALSE(create_sdk_user("Bob", std::nullopt, std::nullopt));
    EXPECT_FALSE(delete_sdk_user("b"));
    EXPECT_FALSE(switch_sdk_user("b"));
    EXPECT_EQ(test::read_file(user_registry_path()), c.text);
  }
}

TEST(UserRegistry, CreateTrimsAndKeepsNamesAndExternalIdsUnique) {
  TestHome home;
  // Text is trimmed before it is stored, and an optional value that is blank after trimming counts
  // as absent: "   " gives no external id, " shown " gives "shown".
  const auto alice = create_sdk_user("  Alice  ", "   ", " shown ");
  ASSERT_TRUE(alice) << message(alice.error());
  EXPECT_EQ(alice->display_name, "Alice");
  EXPECT_EQ(alice->external_id, std::nullopt);
  EXPECT_EQ(alice->description, "shown");
  EXPECT_TRUE(alice->user_id.starts_with("u_"));
  EXPECT_TRUE(fs::is_directory(home.storage_root() / "users" / alice->user_id));
  // Neither the lock file nor the temporary copy of the registry may outlive a finished create.
  EXPECT_FALSE(fs::exists(home.storage_root() / "users" / "registry.lock"));
  EXPECT_FALSE(fs::exists(home.storage_root() / "users" / "registry.toml.tmp"));

  struct Case {
    const char* name;
    std::optional<std::string_view> external;
    const char* error;  // nullptr: succeeds
  };
  // The rows share one home and depend on their order: the "alice" row binds ext-1, which the
  // "Carol" row then collides with. Names are compared with case, so Alice and alice can both
  // exist, and external ids are compared after trimming, so " ext-1 " matches ext-1.
  const std::vector<Case> cases = {
      {"Alice", std::nullopt, "Internal error: SDK user display_name 'Alice' already exists"},
      {"alice", "ext-1", nullptr},
      {"Default", std::nullopt, "Internal error: SDK user display_name 'Default' already exists"},
      {" \t ", std::nullopt, "Internal error: user display_name must not be empty"},
      {"Carol", " ext-1 ", "Internal error: external_id 'ext-1' is already bound to an SDK user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = create_sdk_user(c.name, c.external, std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(made) << message(made.error());
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(message(made.error()), c.error);
    }
  }
  const auto users = list_sdk_users();
  ASSERT_TRUE(users);
  // Default, Alice and alice: the four refused rows must have added nobody.
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[1].display_name, "Alice");
  EXPECT_EQ((*users)[2].display_name, "alice");
  EXPECT_EQ(current_sdk_user()->user_id, "");  // creating does not switch
}

TEST(UserRegistry, ModifySwitchAndDelete) {
  TestHome home;
  const auto ana = create_sdk_user("Ana", "e1", "d");
  const auto bo = create_sdk_user("Bo", std::nullopt, std::nullopt);
  ASSERT_TRUE(ana && bo);

  // The name is the user's own after trimming, so the uniqueness check has to leave out the user
  // being modified.
  const auto same = modify_sdk_user(ana->user_id, " Ana ", std::nullopt, std::nullopt);
  ASSERT_TRUE(same) << message(same.error());
  EXPECT_EQ(same->display_name, "Ana");
  const auto taken = modify_sdk_user(ana->user_id, "Bo", std::nullopt, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(message(taken.error()), "Internal error: SDK user display_name 'Bo' already exists");
  const auto ext_taken = modify_sdk_user(bo->user_id, std::nullopt, "e1", std::nullopt);
  ASSERT_FALSE(ext_taken);
  EXPECT_EQ(message(ext_taken.error()),
            "Internal error: external_id 'e1' is already bound to an SDK user");
  // In a modify call nullopt means keep and a blank string means clear. The name passed as nullopt
  // stays, while external id and description become absent.
  const auto cleared = modify_sdk_user(ana->user_id, std::nullopt, " ", "  ");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->external_id, std::nullopt);
  EXPECT_EQ(cleared->description, std::nullopt);
  // A separate look-up shows that the cleared value was stored and not just returned.
  EXPECT_EQ(find_sdk_user(ana->user_id)->external_id, std::nullopt);

  // All four calls run while the list is built, before the loop body checks the first result. None
  // of them may change the registry, so their order does not matter.
  for (const auto& [result, text] : std::vector<std::pair<Result<UserInfo, SdkError>, const char*>>{
           {modify_sdk_user("", "X", std::nullopt, std::nullopt),
            "Internal error: default SDK user cannot be modified"},
           {modify_sdk_user("u_none", "X", std::nullopt, std::nullopt),
            "Internal error: SDK user 'u_none' not found"},
           {switch_sdk_user("u_none"), "Internal error: SDK user 'u_none' not found"},
           {find_sdk_user("u_none"), "Internal error: SDK user 'u_none' not found"}}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(message(result.error()), text);
  }
  const auto no_default = delete_sdk_user("");
  ASSERT_FALSE(no_default);
  EXPECT_EQ(message(no_default.error()), "Internal error: default SDK user cannot be deleted");

  // Ana is made current first, so that the delete below has to move the current user back to the
  // default one, whose id is empty.
  ASSERT_TRUE(switch_sdk_user(ana->user_id));
  EXPECT_EQ(current_sdk_user()->user_id, ana->user_id);
  // A file in a subfolder makes the user's folder non-empty, so the delete has to remove the whole
  // tree and not just an empty directory.
  test::write_file(sdk_user_dir(ana->user_id) / "params" / "X.toml", "a = 1\n");
  ASSERT_TRUE(delete_sdk_user(ana->user_id));
  EXPECT_FALSE(fs::exists(sdk_user_dir(ana->user_id)));
  EXPECT_EQ(current_sdk_user()->user_id, "");
  EXPECT_EQ(list_sdk_users()->size(), 2u);
}

// Sets both access and modification time to `age` before now, in whole seconds. An ASSERT macro
// needs a function returning void, and a failure here leaves only this helper; the calling test
// goes on.
void age_file(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/// Another process that takes the registry lock and holds it until it is killed; with
/// `own_namespace`, as the first process of a PID namespace of its own (`pid()` is then the
/// forking process, which the kill ends with it).
class OtherHolder : public test::HoldingChild {
 public:
  explicit OtherHolder(bool own_namespace = false)
      : HoldingChild([own_namespace] {
          // A process that cannot enter the namespace exits before it takes the lock, so taken()
          // is false and the test can skip.
          if (own_namespace) {
            if (!test::enter_namespaces_as_root(CLONE_NEWPID).empty()) ::_exit(0);
            // A new PID namespace applies to children and not to the caller, hence this second
            // fork, whose child becomes pid 1 there. A kill reaches only the outer process, so the
            // inner one asks for SIGKILL on its parent's death; without that it would live on and
            // keep the lock. The exits use _exit so that no cleanup inherited from the test
            // process runs in a child.
            const pid_t inner = ::fork();
            if (inner != 0) {
              ::waitpid(inner, nullptr, 0);
              ::_exit(0);
            }
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          }
          // Kept for as long as the child lives.
          static auto lock = acquire_registry_lock();
          return lock.has_value();
        }) {}
  bool taken() const { return holds(); }
};

// Builds the full refusal text for exact comparison; `holder` is for example "pid 123" or "pid 1
// in another PID namespace".
std::string timed_out_text(const fs::path& lock, const std::string& holder) {
  return "Internal error: timed out acquiring SDK user registry lock " + lock.string() +
         ": another ovix process holds the registry (" + holder + ")";
}

// Two processes: a holder that still runs keeps the lock however old its file is (the other
// gives up after about two seconds, names it and changes nothing); a holder that was killed
// leaves a file that is taken at once; and a lock taken here is one that another process
// cannot take.
TEST(RegistryLock, AKilledHoldersLockIsTakenAtOnceALivingOneIsNeverTakenOver) {
  TestHome home;
  const fs::path lock = sdk_users_dir() / "registry.lock";
  // Puts the users folder and registry.toml in place before any lock is contested, and gives the
  // text that must be unchanged at the end.
  ASSERT_TRUE(create_sdk_user("kept", std::nullopt, std::nullopt));
  const std::string registry = test::read_file(user_registry_path());
  {
    OtherHolder other;
    ASSERT_TRUE(other.taken());
    const auto waited = acquire_registry_lock();
    ASSERT_FALSE(waited);
    EXPECT_EQ(message(waited.error()), timed_out_text(lock, "pid " + std::to_string(other.pid())));

    // SIGKILL runs no destructor, so the file is left behind, but the kernel drops a flock once
    // the last descriptor for that open file is closed.
    other.kill();  // its file stays, as after kill -9
    ASSERT_TRUE(fs::exists(lock));
    age_file(lock, std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    auto taken = acquire_registry_lock();
    ASSERT_TRUE(taken) << message(taken.error());
    // Well below the wait of about two seconds, so a pass means the lock was taken without waiting
    // for a time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    // Held here: another process's non-waiting lock on the same file is refused.
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
      // The probe opens the file anew on purpose. A descriptor inherited through fork shares the
      // parent's open file and its flock, so locking through it would succeed and prove nothing.
      // Exit status 0 needs both a working open and a refusal with EWOULDBLOCK; any other outcome
      // gives 1.
      const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Leaving the block destroyed `taken`, and releasing a lock removes its file.
  EXPECT_FALSE(fs::exists(lock));

  // A living holder whose file has gone untouched for far longer than any operation takes.
  OtherHolder hung;
  ASSERT_TRUE(hung.taken());
  // An hour-old file with a living holder: the age of the file must not count as a sign that the
  // holder is gone.
  age_file(lock, std::chrono::hours(1));
  const auto start = std::chrono::steady_clock::now();
  const auto refused = create_sdk_user("late", std::nullopt, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), timed_out_text(lock, "pid " + std::to_string(hung.pid())));
  // The lower bound shows that create really waited for the lock instead of failing at once. The
  // upper one is loose, to leave room for slow machines.
  EXPECT_GT(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(test::read_file(user_registry_path()), registry);
  // Counts directory entries, so a temporary file or a folder for 'late' left by the refused
  // create would show up as a fourth.
  EXPECT_EQ(std::distance(fs::directory_iterator(sdk_users_dir()), fs::directory_iterator()), 3)
      << "registry.toml, registry.lock and the folder of 'kept' only";
}

// A holder in another PID namespace (a container sharing HOME) writes a pid that may name
// another process here: the refusal says whose numbering it is.
TEST(RegistryLock, AHolderInAnotherPidNamespaceIsNamedAsSuch) {
  TestHome home;
  OtherHolder other(true);
  if (!other.taken()) {
    GTEST_SKIP() << "cannot create a PID namespace here (as root, or as root of a user "
                    "namespace of its own)";
  }
  const auto waited = acquire_registry_lock();
  ASSERT_FALSE(waited);
  // The holder recorded its pid as it sees itself, which is 1 as the first process of its
  // namespace. It therefore differs from other.pid(), which is the outer process in this test's
  // numbering.
  EXPECT_EQ(message(waited.error()),
            timed_out_text(sdk_users_dir() / "registry.lock", "pid 1 in another PID namespace"));
}

// A killed user command leaves temporary files in a user's own folders, which no later
// command writes into again: taking the registry lock removes those whose writer is gone.
TEST(RegistryLock, TakingItRemovesTemporaryFilesOfGoneWritersInUsersFolders) {
  TestHome home;
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const std::string id(32, 'c');
  const fs::path models = sdk_users_dir() / "u_x" / "models";
  fs::create_directories(models);
  // The form is a dot, the target name, an id of 32 characters, the writer's pid and ".tmp", for
  // example ".left_hand.urdf.ccc...c.1234.tmp". The sweep has to find the pid in this name.
  const fs::path left = models / (".left_hand.urdf." + id + "." + std::to_string(gone) + ".tmp");
  const fs::path mine =
      models / (".right_hand.urdf." + id + "." + std::to_string(::getpid()) + ".tmp");
  // Named with a living process's id (pid 1), held by no one: left as well.
  const fs::path unheld = models / (".params.toml." + id + ".1.tmp");
  test::write_file(left, "half");
  test::write_file(mine, "in use");
  test::write_file(unheld, "half");
  test::write_file(models / "left_hand.urdf", "<robot/>");
  const platform::File held(::open(mine.c_str(), O_RDONLY | O_CLOEXEC));
  // The hold is what separates `mine` from `unheld`. Both names carry the pid of a living process,
  // yet only the held file may survive. `held` stays open to the end of the test, so the hold
  // covers the sweep.
  ASSERT_TRUE(platform::hold_entry_at(AT_FDCWD, mine.c_str(), held.fd()));
  {
    auto lock = acquire_registry_lock();
    ASSERT_TRUE(lock);
  }
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(unheld));
  EXPECT_TRUE(fs::exists(mine));
  // A finished model has no temporary name and must not be touched.
  EXPECT_TRUE(fs::exists(models / "left_hand.urdf"));
}

// Release has to go by the file it locked and not by the path. If it removed whatever lies there,
// the other writer's lock file would vanish, and a third process could create and lock a new one
// while that writer still works.
TEST(RegistryLock, ReleaseLeavesALockThatAnotherWriterTookOver) {
  TestHome home;
  const fs::path lock = sdk_users_dir() / "registry.lock";
  {
    auto mine = acquire_registry_lock();
    ASSERT_TRUE(mine);
    // Someone removed it and made another (by hand: no writer removes a file it does not hold).
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    test::write_file(lock, "theirs");
  }
  EXPECT_EQ(test::read_file(lock), "theirs");
}

// Gives the pid of a process that has ended. The waitpid matters: until it is reaped, a dead child
// is a zombie whose pid still exists, and a liveness check would take it for a running process.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::vector<std::string> users_dir_entries() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sdk_users_dir()))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to allow comparison with a fixed list.
  // Names with a leading dot come before those starting with a letter.
  std::sort(names.begin(), names.end());
  return names;
}

// A staged user can be given files before anyone can see it. Registration then moves the folder to
// the final id, enters the user in the registry and removes the `.unregistered` mark.
TEST(StagedUser, IsWrittenUnderItsOwnFolderAndRegisteredLast) {
  TestHome home;
  auto staged = stage_sdk_user("  Ann ");
  ASSERT_TRUE(staged) << message(staged.error());
  const std::string storage = staged->storage_id();
  // With process 1234 and user id u_ab the folder is ".staged-1234-u_ab". The storage id takes the
  // place of a user id in the path and write calls until registration.
  EXPECT_EQ(storage, ".staged-" + std::to_string(::getpid()) + "-" + staged->user().user_id);
  auto path = user_hand_model_path(storage, HandSide::Left);
  ASSERT_TRUE(path) << message(path.error());
  ASSERT_TRUE(write_user_hand_model(storage, HandSide::Left, "<robot/>"));
  // Not a user until registered; another registry writer leaves a living writer's folder.
  ASSERT_TRUE(create_sdk_user("Other", std::nullopt, std::nullopt));
  // The default user and Other; Ann is not listed yet.
  EXPECT_EQ(list_sdk_users()->size(), 2u);
  EXPECT_TRUE(fs::exists(*path));

  const auto user = register_staged_user(*staged);
  ASSERT_TRUE(user) << message(user.error());
  EXPECT_EQ(user->display_name, "Ann");
  EXPECT_TRUE(find_sdk_user(user->user_id));
  EXPECT_EQ(test::read_file(sdk_user_dir(user->user_id) / "models" / "left_hand.urdf"), "<robot/>");
  EXPECT_FALSE(fs::exists(sdk_user_dir(user->user_id) / ".unregistered"));
  // The staged name is gone after registration, so `storage` and `path` no longer lead to the
  // model; from here on the folder is found by the user id.
  EXPECT_FALSE(fs::exists(sdk_user_dir(storage)));
}

TEST(StagedUser, ARefusedRegistrationKeepsNoUserAndTheHolderRemovesItsFolder) {
  TestHome home;
  ASSERT_TRUE(create_sdk_user("Ann", std::nullopt, std::nullopt));
  {
    // Staging accepts a name that is already taken. Uniqueness is checked at registration, since
    // another user could take the name in between anyway.
    auto staged = stage_sdk_user("Ann");
    ASSERT_TRUE(staged);
    const auto refused = register_staged_user(*staged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()),
              "Internal error: SDK user display_name 'Ann' already exists");
    // A refusal leaves the folder in place as long as `staged` lives; the end of the block removes
    // it, which the check after the block confirms.
    EXPECT_TRUE(fs::is_directory(sdk_user_dir(staged->storage_id())));
  }
  EXPECT_EQ(list_sdk_users()->size(), 2u);
  for (const std::string& name : users_dir_entries()) EXPECT_FALSE(name.starts_with(".staged-"));
}

// What a run killed at each step of making a user leaves, and what the next registry writer
// makes of it: a staged folder (its writer gone), a folder renamed but not yet registered, and
// a registered folder whose mark was not yet removed.
TEST(StagedUser, TheNextRegistryWriterSweepsWhatKilledRegistrationsLeft) {
  TestHome home;
  ASSERT_TRUE(create_sdk_user("Kept", std::nullopt, std::nullopt));
  // New users are appended, so the last entry is the one just created.
  const std::string kept = list_sdk_users()->back().user_id;
  const std::string dead = ".staged-" + std::to_string(gone_pid()) + "-u_dead";
  // The pid in this name is arbitrary. The folder must survive because it is held below, whatever
  // process has that number.
  const std::string alive = ".staged-4242-u_alive";
  // A living process's id (pid 1) in a folder no one holds: that process did not make it.
  const std::string unheld = ".staged-1-u_unheld";
  // All five folders get the same mark and model, so what happens to each depends on its name, its
  // holder and the registry alone. The folder of `kept` may already exist, which
  // create_directories accepts.
  for (const std::string& dir : {dead, alive, unheld, std::string("u_renamed"), kept}) {
    fs::create_directories(sdk_users_dir() / dir / "models");
    test::write_file(sdk_users_dir() / dir / ".unregistered", "");
    test::write_file(sdk_users_dir() / dir / "models" / "left_hand.urdf", "<robot/>");
  }
  const fs::path alive_dir = sdk_users_dir() / alive;
  const platform::File held(::open(alive_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(platform::hold_entry_at(AT_FDCWD, alive_dir.c_str(), held.fd()));
  // A folder no registration made (no mark) is not the sweep's to remove.
  fs::create_directories(sdk_users_dir() / "u_unknown");
  const std::string registry = test::read_file(user_registry_path());
  { ASSERT_TRUE(acquire_registry_lock()); }
  // Gone are `dead`, `unheld` and the renamed folder that no registry entry names, along with the
  // lock file itself. The fixed order relies on the kept id sorting before "u_unknown".
  EXPECT_EQ(users_dir_entries(),
            (std::vector<std::string>{alive, "registry.toml", kept, "u_unknown"}));
  // For a registered user just the leftover mark goes: the registration had in effect finished, so
  // its files belong to the user.
  EXPECT_FALSE(fs::exists(sdk_users_dir() / kept / ".unregistered"));
  EXPECT_TRUE(fs::exists(sdk_users_dir() / kept / "models" / "left_hand.urdf"));
  EXPECT_EQ(test::read_file(user_registry_path()), registry);
}

// A user whose id has the form of a staged folder is a user: the sweep keeps its folder (and
// only unmarks it). With a registry that does not parse, the sweep cannot tell whose a folder
// is, and removes none.
TEST(StagedUser, TheSweepKeepsEveryFolderTheRegistryNamesOrMayName) {
  TestHome home;
  ASSERT_TRUE(create_sdk_user("Kept", std::nullopt, std::nullopt));
  const std::string staged_like = ".staged-" + std::to_string(gone_pid()) + "-x";
  std::string registry = test::read_file(user_registry_path());
  const std::string kept = list_sdk_users()->back().user_id;
  // Gives the stored user an id shaped like a staged folder by editing the text. The folder has to
  // be renamed to match, as entry and folder are linked by the id alone.
  registry.replace(registry.find(kept), kept.size(), staged_like);
  test::write_file(user_registry_path(), registry);
  fs::rename(sdk_users_dir() / kept, sdk_users_dir() / staged_like);
  test::write_file(sdk_users_dir() / staged_like / ".unregistered", "");
  test::write_file(sdk_users_dir() / staged_like / "left_hand.urdf", "<robot/>");
  { ASSERT_TRUE(acquire_registry_lock()); }
  EXPECT_EQ(test::read_file(sdk_users_dir() / staged_like / "left_hand.urdf"), "<robot/>");
  EXPECT_FALSE(fs::exists(sdk_users_dir() / staged_like / ".unregistered"));

  const std::string dead = ".staged-" + std::to_string(gone_pid()) + "-u_dead";
  for (const std::string& dir : {dead, std::string("u_renamed")}) {
    fs::create_directories(sdk_users_dir() / dir);
    test::write_file(sdk_users_dir() / dir / ".unregistered", "");
  }
  // The header lacks its second closing bracket, so the file does not parse. Taking the lock must
  // still succeed, merely without removing folders.
  test::write_file(user_registry_path(), "[[users]\nuser_id = ");
  { ASSERT_TRUE(acquire_registry_lock()); }
  // The first sweep already took the mark from `staged_like`, so its model file is the evidence
  // there; the other two folders hold nothing but the mark.
  for (const std::string& dir : {dead, std::string("u_renamed"), staged_like})
    EXPECT_TRUE(fs::exists(sdk_users_dir() / dir / ".unregistered") ||
                fs::exists(sdk_users_dir() / dir / "left_hand.urdf"))
        << dir;
}

TEST(EnsureBundleOwner, KeepsExistingUsersAndMakesNewNamesUnique) {
  TestHome home;
  ASSERT_TRUE(create_sdk_user("Bob", std::nullopt, std::nullopt));
  // The trimmed name Bob belongs to another user, so the last eight characters of the id are
  // added: u_0123456789abcdef gives "Bob (89abcdef)".
  const auto first = ensure_bundle_owner("u_0123456789abcdef", "  Bob ", " from bundle ");
  ASSERT_TRUE(first) << message(first.error());
  EXPECT_EQ(first->user_id, "u_0123456789abcdef");
  EXPECT_EQ(first->display_name, "Bob (89abcdef)");
  EXPECT_EQ(first->description, "from bundle");
  EXPECT_TRUE(fs::is_directory(sdk_user_dir("u_0123456789abcdef")));

  // An id that is already registered is returned as it stands, and the name passed with it is
  // ignored. Importing again must not rename the owner.
  const auto again = ensure_bundle_owner("u_0123456789abcdef", "Other", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // This id ends in the same eight characters, so "Bob (89abcdef)" is taken too and a counter
  // starting at 2 goes inside the brackets.
  const auto second = ensure_bundle_owner("x_0123456789abcdef", "Bob", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->display_name, "Bob (89abcdef-2)");
  // An id shorter than eight characters is used whole.
  const auto short_id = ensure_bundle_owner("abc", "Bob", std::nullopt);
  ASSERT_TRUE(short_id);
  EXPECT_EQ(short_id->display_name, "Bob (abc)");

  // The empty id means the default user, who exists in every loaded registry, so no name is needed
  // or used.
  const auto default_owner = ensure_bundle_owner("", "ignored", std::nullopt);
  ASSERT_TRUE(default_owner);
  EXPECT_TRUE(default_owner->is_default);

  // Ids become folder names under users: ".." would step out of that folder, "a/b" would nest, and
  // "registry.lock" would collide with the lock file kept there.
  for (const char* bad : {"..", "a/b", "registry.lock"}) {
    const auto refused = ensure_bundle_owner(bad, "Eve", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              SdkError::invalid_data(std::string("invalid SDK user id for storage: ") + bad));
  }
  const auto blank = ensure_bundle_owner("u_new", "  ", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(message(blank.error()), "Internal error: bundle owner display_name must not be empty");
}

TEST(UserPaths, BuildersCheckIdsAndSerialNumbers) {
  TestHome home;
  const fs::path root = home.storage_root();
  EXPECT_EQ(sdk_storage_root(), root);
  // For the empty id the folders lie directly under the storage root; any other id goes through
  // users/<id>.
  EXPECT_EQ(user_params_path("", "ZH2J001").value(), root / "params" / "ZH2J001.toml");
  EXPECT_EQ(user_params_path("u_1", "ZH2J001").value(),
            root / "users" / "u_1" / "params" / "ZH2J001.toml");
  EXPECT_EQ(user_hand_model_path("u_1", HandSide::Right).value(),
            root / "users" / "u_1" / "models" / "right_hand.urdf");
  EXPECT_EQ(tactile_calibration_data_dir("", "T1").value(),
            root / "tactile" / "T1" / "calibration-data");
  const auto model = tactile_model_paths("u_1", "T1").value();
  EXPECT_EQ(model.npz, root / "users" / "u_1" / "tactile" / "T1" / "model" / "contact.npz");
  EXPECT_EQ(model.safetensors,
            root / "users" / "u_1" / "tactile" / "T1" / "model" / "contact.safetensors");

  // The last id is refused for its length alone: 81 characters, each one valid in itself.
  for (const std::string& bad : {std::string(".."), std::string("registry.lock"),
                                 std::string("a/b"), std::string(81, 'a')}) {
    SCOPED_TRACE(bad);
    const auto refused = user_models_dir(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), "Internal error: invalid SDK user id for storage: " + bad);
    EXPECT_FALSE(user_params_path(bad, "SN1"));
    EXPECT_FALSE(user_tactile_dir(bad, "SN1"));
  }
  // Serial numbers become file and folder names as well and have their own length limit, which 65
  // characters exceed.
  const auto long_sn = user_params_path("", std::string(65, 'S'));
  ASSERT_FALSE(long_sn);
  EXPECT_EQ(message(long_sn.error()), "Internal error: invalid device serial number '" +
                                          std::string(65, 'S') +
                                          "'; expected a non-empty safe device serial name");
}

// A managed model is left_hand.urdf or right_hand.urdf directly in the user's models folder. A
// device model is another .urdf there with "_hand" in its name, so hand.urdf, which lacks the
// underscore, is neither. The test creates none of these files, so the answer comes from the path
// alone.
TEST(UserPaths, ManagedAndDeviceHandModels) {
  TestHome home;
  const fs::path models = user_models_dir("u_1").value();
  struct Case {
    fs::path path;
    bool managed;
    bool device;
  };
  const std::vector<Case> cases = {
      {models / "left_hand.urdf", true, false},
      {models / "right_hand.urdf", true, false},
      {models / "ZH2J001_hand.urdf", false, true},
      {models / "glove_hand_v2.urdf", false, true},
      {models / "hand.urdf", false, false},
      {models / "x_hand.xml", false, false},
      {models / "sub" / "left_hand.urdf", false, false},
      {home.path() / "left_hand.urdf", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_managed_hand_model_path("u_1", c.path), c.managed);
    EXPECT_EQ(is_device_hand_model_file("u_1", c.path), c.device);
  }
  // The path would match for u_1; an invalid id simply gives false, as the return type has no room
  // for an error.
  EXPECT_FALSE(is_managed_hand_model_path("..", models / "left_hand.urdf"));
}

TEST(WriteUserHandModel, WritesWholeAndLeavesNoTemporaryFile) {
  TestHome home;
  const auto path = write_user_hand_model("u_1", HandSide::Left, "<robot/>");
  ASSERT_TRUE(path) << message(path.error());
  EXPECT_EQ(test::read_file(*path), "<robot/>");
  // A second write must replace the whole file, not append to it or leave part of the old text.
  ASSERT_TRUE(write_user_hand_model("u_1", HandSide::Left, "<robot name=\"b\"/>"));
  EXPECT_EQ(test::read_file(*path), "<robot name=\"b\"/>");

  // A folder in the model's place: the rename fails and nothing is left over.
  fs::create_directories(path->parent_path() / "right_hand.urdf" / "x");
  // A file cannot be renamed over a directory, so the write gets as far as its temporary file and
  // fails at the last step. The listing below shows that the temporary file is removed on this
  // path too and that the left model is untouched.
  const auto failed = write_user_hand_model("u_1", HandSide::Right, "<robot/>");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(message(failed.error()).starts_with("Internal error: failed to publish hand model "))
      << message(failed.error());
  EXPECT_EQ(test::file_names(path->parent_path()),
            (std::vector<std::string>{"left_hand.urdf", "right_hand.urdf"}));
  EXPECT_FALSE(write_user_hand_model("a/b", HandSide::Left, "x"));
}

}  // namespace
}  // namespace ovix::sdk
