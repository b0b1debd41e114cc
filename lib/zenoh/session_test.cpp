#include "zenoh/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/local_turns.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/user_namespace.hpp"
#include "support/wait.hpp"
#include "zenoh/session_test_fixture.hpp"

namespace ovix::zenoh {
namespace {

using namespace std::chrono_literals;

using test_fixture::describe;
using test_fixture::Inbox;
using test_fixture::SessionTest;

TEST_F(SessionTest, PutsReachMatchingSubscribersOfOtherSessions) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  Inbox<std::string> all, state;
  auto s1 = b->declare_subscriber("ovix/d/**", [&](const Sample& s) { all.add(describe(s)); });
  auto s2 = b->declare_subscriber("ovix/d/state", [&](const Sample& s) { state.add(describe(s)); });
  ASSERT_TRUE(s1 && s2);
  // The subscribers' declarations must reach a first; they travel in order.
  auto probe = a->declare_publisher("ovix/d/state");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(test::wait_until([&] { return probe->matching(); }, 5s));
  ASSERT_TRUE(a->put("ovix/d/@capability", "never"));
  ASSERT_TRUE(a->put("ovix/d/state", "1"));
  ASSERT_TRUE(a->put("ovix/e/state", "never"));
  ASSERT_TRUE(test::wait_until([&] { return state.size() == 1; }, 5s));
  ASSERT_TRUE(a->put("ovix/d/last", "2"));
  ASSERT_TRUE(test::wait_until([&] { return all.size() == 2; }, 5s));
  EXPECT_EQ(all.items(), (std::vector<std::string>{"put ovix/d/state=1", "put ovix/d/last=2"}));
  EXPECT_EQ(state.items(), std::vector<std::string>{"put ovix/d/state=1"});
  EXPECT_FALSE(a->put("ovix//bad", "x").has_value());
}

TEST_F(SessionTest, QueriesGatherEveryReplyThenEnd) {
  auto a = open();
  auto b = open();
  auto c = open();
  ASSERT_TRUE(a && b && c);
  auto qb = b->declare_queryable("ovix/d/**", [](std::shared_ptr<IncomingQuery> q) {
    q->reply("ovix/d/b", q->parameters());
    q->reply("ovix/d/b2", q->payload().value_or("none"));
  });
  auto qc = c->declare_queryable(
      "ovix/d/x", [](std::shared_ptr<IncomingQuery> q) { q->reply_error("not_found: x"); });
  ASSERT_TRUE(qb && qc);
  // Declarations travel after open; wait until a sees both queryables answer.
  std::vector<std::string> replies;
  ASSERT_TRUE(test::wait_until(
      [&] {
        Inbox<std::string> got;
        std::atomic<bool> done{false};
        EXPECT_TRUE(a->get(
            "ovix/d/x", "kind=summary", std::string("p"), 2s,
            [&](const QueryReply& r) { got.add(describe(r)); }, [&] { done = true; }));
        EXPECT_TRUE(test::wait_until([&] { return done.load(); }, 5s));
        replies = got.items();
        return replies.size() == 3;
      },
      5s, 10ms));
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"error not_found: x", "ovix/d/b2=p",
                                               "ovix/d/b=kind=summary"}));
}

// Every callback of every session of the process runs on the layer's one I/O thread, never
// on a caller's thread, so callers that block (a runtime's workers) cannot hold the layer up.
TEST_F(SessionTest, EveryCallbackOfEverySessionRunsOnTheLayersOneThread) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  Inbox<std::thread::id> threads;
  auto here = [&threads] { threads.add(std::this_thread::get_id()); };
  auto sub = b->declare_subscriber("ovix/t/data", [&](const Sample&) { here(); });
  auto tokens = a->declare_liveliness_subscriber(
      "ovix/t/@alive", [&](const Sample&) { here(); }, false);
  auto answers = b->declare_queryable("ovix/t/q", [&](std::shared_ptr<IncomingQuery> q) {
    here();
    q->reply("ovix/t/q", "1");
  });
  auto pub = a->declare_publisher("ovix/t/data", [&](bool) { here(); });
  ASSERT_TRUE(sub && tokens && answers && pub);
  ASSERT_TRUE(test::wait_until([&] { return pub->matching(); }, 5s));
  auto token = b->declare_token("ovix/t/@alive");
  ASSERT_TRUE(token);
  ASSERT_TRUE(a->put("ovix/t/data", "x"));
  std::atomic<bool> done{false};
  ASSERT_TRUE(test::wait_until(
      [&] {
        done = false;
        std::atomic<bool> replied{false};
        EXPECT_TRUE(a->get(
            "ovix/t/q", "", std::nullopt, 2s,
            [&](const QueryReply&) {
              here();
              replied = true;
            },
            [&] {
              here();
              done = true;
            }));
        EXPECT_TRUE(test::wait_until([&] { return done.load(); }, 5s));
        return replied.load();
      },
      5s, 10ms));
  // matching, token, put, query, reply, done: at least six callbacks of five kinds.
  ASSERT_TRUE(test::wait_until([&] { return threads.size() >= 6; }, 5s));
  const auto seen = threads.items();
  for (const std::thread::id& id : seen) {
    EXPECT_EQ(id, seen.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// Work that a subscriber hands to an executor taking local turns runs on the I/O thread after
// the subscriber returns, so the runtime it belongs to is not woken for each sample.
TEST_F(SessionTest, WorkASubscriberHandsOnRunsOnTheLayersThreadAfterIt) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  asio::io_context runtime;  // never run: its work must not need it
  const auto strand = asio::make_strand(base::TakesLocalTurns(runtime.get_executor()));
  Inbox<std::string> order;
  Inbox<std::thread::id> threads;
  auto sub = b->declare_subscriber("ovix/l/data", [&](const Sample& s) {
    threads.add(std::this_thread::get_id());
    asio::post(strand, [&, payload = s.payload] {
      threads.add(std::this_thread::get_id());
      order.add("handed on " + payload);
    });
    order.add("subscriber " + s.payload);
  });
  ASSERT_TRUE(sub);
  auto probe = a->declare_publisher("ovix/l/data");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(test::wait_until([&] { return probe->matching(); }, 5s));
  ASSERT_TRUE(a->put("ovix/l/data", "1"));
  ASSERT_TRUE(a->put("ovix/l/data", "2"));
  ASSERT_TRUE(test::wait_until([&] { return order.size() == 4; }, 5s));
  EXPECT_EQ(order.items(), (std::vector<std::string>{"subscriber 1", "handed on 1", "subscriber 2",
                                                     "handed on 2"}));
  const auto seen = threads.items();
  for (const std::thread::id& id : seen) EXPECT_EQ(id, seen.front());
  EXPECT_NE(seen.front(), std::this_thread::get_id());
}

// A peer's token events and puts reach the callbacks in the order the peer sent them, also
// when they come in together (a put called at once must not overtake a token event queued for
// the I/O thread before it).
TEST_F(SessionTest, TokenEventsAndPutsOfAPeerArriveInTheOrderSent) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  Inbox<std::string> seen;
  auto data = b->declare_subscriber("ovix/o/data", [&](const Sample& s) { seen.add(describe(s)); });
  auto tokens = b->declare_liveliness_subscriber(
      "ovix/o/*/@alive", [&](const Sample& s) { seen.add(describe(s)); }, false);
  ASSERT_TRUE(data && tokens);
  auto probe = a->declare_publisher("ovix/o/data");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(test::wait_until([&] { return probe->matching(); }, 5s));
  constexpr int kRounds = 20;
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) {
    const std::string key = "ovix/o/t" + std::to_string(i) + "/@alive";
    auto token = a->declare_token(key);
    ASSERT_TRUE(token);
    ASSERT_TRUE(a->put("ovix/o/data", std::to_string(i)));
    token->undeclare();
    expected.insert(expected.end(),
                    {"put " + key, "put ovix/o/data=" + std::to_string(i), "delete " + key});
  }
  ASSERT_TRUE(test::wait_until([&] { return seen.size() >= expected.size(); }, 5s));
  EXPECT_EQ(seen.items(), expected);
}

TEST_F(SessionTest, AQueryNobodyAnswersEndsEmptyAtOnce) {
  auto a = open();
  ASSERT_TRUE(a);
  Inbox<std::string> got;
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->get(
      "ovix/nobody/**", "", std::nullopt, 10s, [&](const QueryReply& r) { got.add(describe(r)); },
      [&] { done = true; }));
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(got.size(), 0u);
}

TEST_F(SessionTest, AQueryLeftUnansweredEndsWithOneTimeoutReply) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  std::mutex held_mu;
  std::vector<std::shared_ptr<IncomingQuery>> held;  // never answered, never finished
  auto q = b->declare_queryable("slow/**", [&](std::shared_ptr<IncomingQuery> q) {
    std::lock_guard lock(held_mu);
    held.push_back(std::move(q));
  });
  ASSERT_TRUE(q);
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(held_mu);
        (void)a->get(
            "slow/x", "", std::nullopt, 50ms, [](const QueryReply&) {}, [] {});
        return !held.empty();
      },
      5s, 20ms));
  Inbox<std::string> got;
  std::atomic<bool> done{false};
  ASSERT_TRUE(a->get(
      "slow/x", "", std::nullopt, 200ms, [&](const QueryReply& r) { got.add(describe(r)); },
      [&] { done = true; }));
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 5s));
  EXPECT_EQ(got.items(), std::vector<std::string>{"error Timeout"});
  std::lock_guard lock(held_mu);
  held.clear();
}

TEST_F(SessionTest, LivelinessAnswersFromLocalStateAndFollowsTokens) {
  auto a = open();
  ASSERT_TRUE(a);
  auto token = a->declare_token("ovix/AB_1/@alive");
  ASSERT_TRUE(token);
  // A session opened after the token sees it the moment open returns.
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->liveliness_get("ovix/*/@alive").value(),
            std::vector<std::string>{"ovix/AB_1/@alive"});
  EXPECT_TRUE(b->liveliness_get("ovix/*/@status").value().empty());

  Inbox<std::string> with_history, without;
  auto s1 = b->declare_liveliness_subscriber(
      "ovix/*/@alive", [&](const Sample& s) { with_history.add(describe(s)); }, true);
  auto s2 = b->declare_liveliness_subscriber(
      "ovix/*/@alive", [&](const Sample& s) { without.add(describe(s)); }, false);
  ASSERT_TRUE(s1 && s2);
  auto second = a->declare_token("ovix/CD_2/@alive");
  ASSERT_TRUE(second);
  second->undeclare();
  a->close();
  const std::vector<std::string> events = {"put ovix/CD_2/@alive", "delete ovix/CD_2/@alive",
                                           "delete ovix/AB_1/@alive"};
  EXPECT_TRUE(test::wait_until([&] { return without.size() == events.size(); }, 5s));
  EXPECT_EQ(without.items(), events);
  std::vector<std::string> expected_history = {"put ovix/AB_1/@alive"};
  expected_history.insert(expected_history.end(), events.begin(), events.end());
  EXPECT_EQ(with_history.items(), expected_history);
  EXPECT_TRUE(b->liveliness_get("ovix/*/@alive").value().empty());
}

TEST_F(SessionTest, PublisherKnowsWhetherAnySubscriberMatches) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  Inbox<bool> changes;
  auto pub = a->declare_publisher("ovix/d/stream", [&](bool m) { changes.add(m); });
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->matching());
  auto sub = b->declare_subscriber("ovix/*/stream", [](const Sample&) {});
  ASSERT_TRUE(sub);
  ASSERT_TRUE(test::wait_until([&] { return pub->matching(); }, 5s));
  sub->undeclare();
  ASSERT_TRUE(test::wait_until([&] { return !pub->matching(); }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return changes.size() == 2; }, 5s));
  EXPECT_EQ(changes.items(), (std::vector<bool>{true, false}));
}

TEST_F(SessionTest, GroupFolderIsPrivateAndRefusedOtherwise) {
  auto folder = group_folder("239.1.2.3:7446");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, (dir_.path() / "ovix-zenoh" / "239.1.2.3_7446").string());
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto open_folder = dir_.path() / "ovix-zenoh" / "open";
  std::filesystem::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  EXPECT_EQ(group_folder("open").error(), open_folder.string() + " is open to other users");

  std::filesystem::create_directory_symlink(dir_.path(), dir_.path() / "ovix-zenoh" / "link");
  EXPECT_EQ(group_folder("link").error(),
            (dir_.path() / "ovix-zenoh" / "link").string() + " is not a folder");
  // Path characters of the address never leave the base folder.
  EXPECT_EQ(group_folder("../x").value(), (dir_.path() / "ovix-zenoh" / ".._x").string());
}

TEST_F(SessionTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << test::kOtherUserFolderNeedsRoot;
  const auto base = dir_.path() / "ovix-zenoh";
  ASSERT_TRUE(group_folder("mine").has_value());
  const auto theirs = base / "theirs";
  std::filesystem::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(group_folder("theirs").error(), theirs.string() + " belongs to another user");
  // The base folder itself is checked too: nothing inside it is used.
  ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
  EXPECT_EQ(group_folder("mine").error(), base.string() + " belongs to another user");
  ASSERT_EQ(::chown(base.c_str(), ::geteuid(), ::getegid()), 0);
}

// Without an absolute XDG_RUNTIME_DIR the groups live in a private folder of the user in /tmp.
TEST_F(SessionTest, WithoutAnAbsoluteRuntimeFolderTheGroupsLiveInTmp) {
  const std::string base = "/tmp/ovix-zenoh-" + std::to_string(::geteuid());
  const std::string group = "audit-" + std::to_string(::getpid());
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>(), std::optional<std::string>("relative/run"),
        std::optional<std::string>("")}) {
    SCOPED_TRACE(xdg.value_or("(unset)"));
    test::ScopedEnv unset("XDG_RUNTIME_DIR", xdg);
    auto folder = group_folder(group);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, base + "/" + group);
    for (const std::string& path : {base, *folder}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
      EXPECT_EQ(st.st_uid, ::geteuid()) << path;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    }
    std::filesystem::remove(*folder);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ovix-zenoh" / group));
}

TEST_F(SessionTest, EndpointsOutsideTheHostAreRefused) {
  Config c = config();
  ASSERT_TRUE(c.insert_json5("connect/endpoints", "[\"udp/192.0.2.1:7447\"]"));
  auto s = Session::open(c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "unable to connect to udp/192.0.2.1:7447: unreachable");

  Config listen = config();
  ASSERT_TRUE(listen.insert_json5("listen/endpoints", "[\"unix/router-1\"]"));
  ASSERT_TRUE(listen.insert_json5("scouting/multicast/enabled", "false"));
  auto router = Session::open(listen);
  ASSERT_TRUE(router.has_value()) << router.error();
  auto token = (*router)->declare_token("ovix/r/@alive");
  Config attach = config();
  ASSERT_TRUE(attach.insert_json5("connect/endpoints", "[\"unix/router-1\"]"));
  ASSERT_TRUE(attach.insert_json5("scouting/multicast/enabled", "false"));
  auto client = Session::open(attach);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ((*client)->liveliness_get("ovix/*/@alive").value(),
            std::vector<std::string>{"ovix/r/@alive"});
  // A second listener on the same name is refused while the first lives.
  auto again = Session::open(listen);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("address in use"), std::string::npos) << again.error();
}

// A session of its own in a child process: it holds a token and a queryable that never
// answers, prints "ready", then waits to be killed. Runs only when the parent test asks.
TEST(SessionChild, DISABLED_HoldsATokenUntilKilled) {
  const char* group = std::getenv("OVIX_ZENOH_TEST_CHILD_GROUP");
  ASSERT_NE(group, nullptr) << "runs only as the child of a session test";
  Config c;
  ASSERT_TRUE(c.insert_json5("scouting/multicast/address", std::string("\"") + group + "\""));
  auto s = Session::open(c);
  ASSERT_TRUE(s.has_value()) << s.error();
  auto token = (*s)->declare_token("ovix/child/@alive");
  std::vector<std::shared_ptr<IncomingQuery>> held;
  std::mutex mu;
  auto q = (*s)->declare_queryable("child/**", [&](std::shared_ptr<IncomingQuery> q) {
    std::lock_guard lock(mu);
    held.push_back(std::move(q));
  });
  std::cout << "ready" << std::endl;
  std::this_thread::sleep_for(30s);
}

// A process that ends without closing its sessions removes their socket files first; a session
// closed before has removed its own already, and one opened after is removed the same way.
TEST_F(SessionTest, TheProcessEndRemovesTheSocketsOfItsOpenSessions) {
  const std::string folder = group_folder(group_).value();
  const auto sockets = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".")) names.insert(name);
    }
    return names;
  };
  auto a = open();
  auto b = open_at_door();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sockets(), (std::set<std::string>{a->id() + ".peer", b->id() + ".peer", "door"}));
  b->close();
  EXPECT_EQ(sockets(), std::set<std::string>{a->id() + ".peer"});
  remove_socket_files_at_exit();
  EXPECT_TRUE(sockets().empty());
  EXPECT_TRUE(a->put("still/open", "x"));  // the session itself stays as it was
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(sockets(), std::set<std::string>{c->id() + ".peer"});
  remove_socket_files_at_exit();
  EXPECT_TRUE(sockets().empty());
  a->close();
  c->close();
}

TEST_F(SessionTest, AKilledPeersTokensGoAndItsQueriesEnd) {
  test::RunOptions options;
  options.env = {{"XDG_RUNTIME_DIR", dir_.path().string()},
                 {"OVIX_ZENOH_TEST_CHILD_GROUP", group_}};
  test::Child child("/proc/self/exe",
                    {"--gtest_filter=SessionChild.DISABLED_HoldsATokenUntilKilled",
                     "--gtest_also_run_disabled_tests"},
                    options);
  bool ready = false;
  while (auto line = child.read_line(10s)) {
    if (*line == "ready") {
      ready = true;
      break;
    }
  }
  ASSERT_TRUE(ready);
  auto a = open();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->liveliness_get("ovix/*/@alive").value(),
            std::vector<std::string>{"ovix/child/@alive"});
  Inbox<std::string> events;
  auto sub = a->declare_liveliness_subscriber(
      "ovix/*/@alive", [&](const Sample& s) { events.add(describe(s)); }, false);
  Inbox<std::string> replies;
  std::atomic<bool> done{false};
  ASSERT_TRUE(a->get(
      "child/q", "", std::nullopt, 20s, [&](const QueryReply& r) { replies.add(describe(r)); },
      [&] { done = true; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  child.kill(SIGKILL);
  child.wait();
  ASSERT_TRUE(test::wait_until([&] { return events.size() == 1 && done.load(); }, 5s));
  EXPECT_EQ(events.items(), std::vector<std::string>{"delete ovix/child/@alive"});
  EXPECT_EQ(replies.size(), 0u);  // ended by the peer's death, not by the time-out
  EXPECT_TRUE(a->liveliness_get("ovix/*/@alive").value().empty());
}

}  // namespace
}  // namespace ovix::zenoh

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "zenoh/record.hpp"

namespace ovix::zenoh {
namespace {

// Needs root: a child process becomes another user and knocks on a session's socket.
TEST_F(SessionTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << test::kOtherUserPeerNeedsRoot;
  auto a = open_at_door();
  ASSERT_TRUE(a);
  const std::string folder = group_folder(group_).value();
  const std::string path = door_path();
  // Let the other user reach the socket; only the peer check stands in its way.
  for (const std::string& dir :
       {dir_.path().string(), dir_.path().string() + "/ovix-zenoh", folder}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0) << dir;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  const std::string knock =
      encode_record(Hello{"intruder", "x"}) +
      encode_record(Snapshot{{{DeclarationKind::Token, 1, "ovix/intruder/@alive"}}});

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: only system calls from here on. It enters the group's folder before it becomes the
    // other user and names the socket from there, so that the folders above, which the caller's
    // TMPDIR may close to other users, are not in its way.
    if (::chdir(folder.c_str()) != 0) ::_exit(13);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = path.substr(folder.size() + 1);
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // The session may already have hung up: a plain write would die of SIGPIPE.
    (void)!::send(fd, knock.data(), knock.size(), MSG_NOSIGNAL);
    char byte = 0;
    // The session closes the connection without a word: end of stream (or a reset).
    const ssize_t n = ::read(fd, &byte, 1);
    ::_exit(n <= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(a->liveliness_get("ovix/*/@alive").value().empty());
  for (const std::string& dir :
       {dir_.path().string(), dir_.path().string() + "/ovix-zenoh", folder}) {
    ::chmod(dir.c_str(), 0700);
  }
}

}  // namespace
}  // namespace ovix::zenoh

namespace ovix::zenoh {
namespace {

/// A raw peer's socket connected to `path`, or -1.
int connect_raw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Connects a raw socket to `path`, sends `bytes`, and tells whether the session hung up.
bool session_hangs_up_on(const std::string& path, const std::string& bytes) {
  const int fd = connect_raw(path);
  if (fd < 0) return false;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // no SIGPIPE if it hung up first
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Whatever the session sends first (its hello and snapshot) is read away until it closes.
  char buffer[4096];
  bool closed = false;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      closed = true;
      break;
    }
    if (n < 0) break;  // time-out: still open
  }
  ::close(fd);
  return closed;
}

TEST_F(SessionTest, PeersSendingBadRecordsAreDroppedAndTheSessionGoesOn) {
  auto a = open_at_door();
  ASSERT_TRUE(a);
  auto token = a->declare_token("ovix/a/@alive");
  const std::string path = door_path();
  const std::string hello = encode_record(Hello{"raw", "x"});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a length past the limit", std::string("\xff\xff\xff\xff", 4)},
      {"an empty record", std::string("\0\0\0\0", 4)},
      {"an unknown kind", std::string("\x01\0\0\0\x63", 5)},
      {"a key that is no key expression", hello + encode_record(Put{"a//b", "x"})},
  };
  for (const auto& bad : cases) {
    EXPECT_TRUE(session_hangs_up_on(path, bad.bytes)) << bad.what;
  }
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->liveliness_get("ovix/*/@alive").value(), std::vector<std::string>{"ovix/a/@alive"});
}

/// Writes `bytes` in pieces of `step` bytes (all at once for 0), each piece on its own.
bool send_in_pieces(int fd, const std::string& bytes, std::size_t step) {
  const std::size_t piece = step == 0 ? bytes.size() : step;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    if (step != 0) std::this_thread::sleep_for(200us);
  }
  return true;
}

// However a peer's records are cut into writes (many in one, one cut at every byte, one longer
// than a read takes at once), each reaches the subscribers whole and in order.
TEST_F(SessionTest, RecordsReachSubscribersWholeHoweverTheWritesCutThem) {
  auto a = open_at_door();
  ASSERT_TRUE(a);
  Inbox<std::string> seen;
  auto sub = a->declare_subscriber("ovix/raw/**", [&](const Sample& s) {
    seen.add(s.key + "=" +
             (s.payload.size() > 16 ? std::to_string(s.payload.size()) + " bytes" : s.payload));
  });
  ASSERT_TRUE(sub);
  const int fd = connect_raw(door_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_in_pieces(fd, encode_record(Hello{"raw", "x"}) + encode_record(Snapshot{}), 0));
  const std::string longer(300 * 1024, 'p');  // longer than one read
  const struct {
    const char* how;
    std::string bytes;
    std::size_t step;
    std::vector<std::string> expected;
  } cases[] = {
      {"three records in one write",
       encode_record(Put{"ovix/raw/a", "1"}) + encode_record(Put{"ovix/raw/b", "2"}) +
           encode_record(Put{"ovix/raw/a", "3"}),
       0,
       {"ovix/raw/a=1", "ovix/raw/b=2", "ovix/raw/a=3"}},
      {"two records cut at every byte",
       encode_record(Put{"ovix/raw/c", "4"}) + encode_record(Put{"ovix/raw/a", "5"}),
       1,
       {"ovix/raw/c=4", "ovix/raw/a=5"}},
      {"a record longer than a read, between two short ones",
       encode_record(Put{"ovix/raw/a", "6"}) + encode_record(Put{"ovix/raw/big", longer}) +
           encode_record(Put{"ovix/raw/a", "7"}),
       4096,
       {"ovix/raw/a=6", "ovix/raw/big=307200 bytes", "ovix/raw/a=7"}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(send_in_pieces(fd, c.bytes, c.step)) << c.how;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_TRUE(test::wait_until([&] { return seen.size() >= expected.size(); }, 5s)) << c.how;
    EXPECT_EQ(seen.items(), expected) << c.how;
  }
  ::close(fd);
}

// Puts on one key keep reaching exactly the subscribers declared at the time of each put: one
// declared after earlier puts on that key hears the next, one undeclared hears no more.
TEST_F(SessionTest, EachPutReachesTheSubscribersOfItsTime) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  Inbox<std::string> first, second;
  auto s1 = b->declare_subscriber("ovix/k/**", [&](const Sample& s) { first.add(s.payload); });
  ASSERT_TRUE(s1);
  auto probe = a->declare_publisher("ovix/k/state");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(test::wait_until([&] { return probe->matching(); }, 5s));
  ASSERT_TRUE(a->put("ovix/k/state", "1"));
  ASSERT_TRUE(test::wait_until([&] { return first.size() == 1; }, 5s));
  auto s2 = b->declare_subscriber("ovix/k/state", [&](const Sample& s) { second.add(s.payload); });
  ASSERT_TRUE(s2);
  ASSERT_TRUE(a->put("ovix/k/state", "2"));
  ASSERT_TRUE(test::wait_until([&] { return second.size() == 1; }, 5s));
  s1->undeclare();
  ASSERT_TRUE(a->put("ovix/k/state", "3"));
  ASSERT_TRUE(test::wait_until([&] { return second.size() == 2; }, 5s));
  EXPECT_EQ(first.items(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(second.items(), (std::vector<std::string>{"2", "3"}));
}

}  // namespace
}  // namespace ovix::zenoh

namespace ovix::zenoh {
namespace {

constexpr int kLastWords = 40;

// A child that puts its last samples, then closes its session or only flushes it (as the
// device bridge does with its last status, the session living on), and ends at once, as a
// program does that reports a last status on its way out. Runs only when the parent test asks.
TEST(SessionChild, DISABLED_PutsClosesAndEnds) {
  const char* group = std::getenv("OVIX_ZENOH_TEST_CHILD_GROUP");
  const char* end = std::getenv("OVIX_ZENOH_TEST_CHILD_END");
  ASSERT_NE(group, nullptr) << "runs only as the child of a session test";
  ASSERT_NE(end, nullptr);
  Config c;
  ASSERT_TRUE(c.insert_json5("scouting/multicast/address", std::string("\"") + group + "\""));
  auto s = Session::open(c);  // returns once the parent's subscriber is known
  ASSERT_TRUE(s.has_value()) << s.error();
  const std::string bulk(64 * 1024, 'x');  // enough that the writes are still queued at the end
  for (int i = 0; i < kLastWords; ++i) {
    ASSERT_TRUE((*s)->put("child/last", std::to_string(i) + ":" + bulk).has_value());
  }
  if (std::string_view(end) == "close") {
    (*s)->close();
  } else {
    (*s)->flush(std::chrono::seconds(5));
  }
  std::_Exit(0);  // no destructors: what was not written by now is lost
}

TEST_F(SessionTest, WhatWasPutBeforeACloseOrAFlushReachesThePeerAlthoughTheProcessEnds) {
  for (const char* end : {"close", "flush"}) {
    SCOPED_TRACE(end);
    auto a = open();
    ASSERT_TRUE(a);
    Inbox<std::string> got;
    auto sub = a->declare_subscriber(
        "child/last", [&](const Sample& s) { got.add(s.payload.substr(0, s.payload.find(':'))); });
    ASSERT_TRUE(sub.has_value());
    test::RunOptions options;
    options.env = {{"XDG_RUNTIME_DIR", dir_.path().string()},
                   {"OVIX_ZENOH_TEST_CHILD_GROUP", group_},
                   {"OVIX_ZENOH_TEST_CHILD_END", end}};
    test::Child child("/proc/self/exe",
                      {"--gtest_filter=SessionChild.DISABLED_PutsClosesAndEnds",
                       "--gtest_also_run_disabled_tests"},
                      options);
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::string> want;
    for (int i = 0; i < kLastWords; ++i) want.push_back(std::to_string(i));
    EXPECT_TRUE(test::wait_until([&] { return got.size() >= want.size(); }, 5s, 10ms));
    EXPECT_EQ(got.items(), want);
  }
}

}  // namespace
}  // namespace ovix::zenoh
