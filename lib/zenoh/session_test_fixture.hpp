#pragma once

// What the session layer's tests share: an inbox for callbacks and a fixture that gives each
// test its own runtime folder and scouting group. Included by tests only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "zenoh/session.hpp"

namespace ovix::zenoh::test_fixture {

/// Collects what callbacks hand over, for the test thread to wait on.
template <class T>
class Inbox {
 public:
  void add(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<T> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

inline std::string describe(const Sample& s) {
  return (s.kind == Sample::Kind::Put ? "put " : "delete ") + s.key +
         (s.payload.empty() ? "" : "=" + s.payload);
}

inline std::string describe(const QueryReply& r) {
  return r.ok ? r.key + "=" + r.payload : "error " + r.payload;
}

/// Every test runs in its own runtime folder and its own scouting group.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : env_({{"XDG_RUNTIME_DIR", dir_.path().string()}}) {}

  Config config() const {
    Config c;
    EXPECT_TRUE(c.insert_json5("scouting/multicast/address", "\"" + group_ + "\""));
    return c;
  }
  std::shared_ptr<Session> open() {
    auto s = Session::open(config());
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? *s : nullptr;
  }

  /// A session that also listens on the Unix socket "door" of the test's runtime folder.
  std::shared_ptr<Session> open_at_door() {
    Config c = config();
    EXPECT_TRUE(c.insert_json5("listen/endpoints", "[\"unix/door\"]"));
    auto s = Session::open(c);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? *s : nullptr;
  }
  /// The path of the socket "door" of `open_at_door`.
  std::string door_path() const { return group_folder(group_).value() + "/door"; }

  test::TempDir dir_;
  test::ScopedEnv env_;
  std::string group_ = "239.9.9.9:" + std::to_string(7000 + ::getpid() % 1000);
};

}  // namespace ovix::zenoh::test_fixture
