#include "client/zenoh/proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "client/runtime.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client::zenoh {
namespace {

using namespace std::chrono_literals;

TEST(ZenohProxy, AttemptTimeoutsFollowThePolicy) {
  ZenohProxy p = ZenohProxy::for_device(nullptr, "AB.1");
  EXPECT_EQ(p.device_key, "AB_1");
  const std::vector<std::chrono::milliseconds> defaults = {1000ms, 2000ms, 4000ms, 5000ms};
  for (std::uint32_t i = 0; i < defaults.size(); ++i) EXPECT_EQ(p.attempt_timeout(i), defaults[i]);
  p.base_timeout_ms = 3000;
  EXPECT_EQ(p.attempt_timeout(0), 3000ms);
  EXPECT_EQ(p.attempt_timeout(1), 5000ms);
  EXPECT_EQ(p.attempt_timeout(3), 5000ms);
  p.backoff = false;
  p.base_timeout_ms = 1500;
  EXPECT_EQ(p.attempt_timeout(0), 1500ms);
  EXPECT_EQ(p.attempt_timeout(3), 1500ms);
  EXPECT_EQ((ZenohProxyError{ZenohProxyError::Kind::NoReply, ""}.to_string()),
            "No reply from Zenoh queryable");
}

/// A device shared by another session: its queryable answers by the path's name.
class ZenohProxyTest : public ::testing::Test {
 protected:
  ZenohProxyTest() {
    test::process_zenoh_namespace();
    server_ = open();
    client_ = open();
    auto q = server_->declare_queryable(
        "ovix/D/**", [this](std::shared_ptr<::ovix::zenoh::IncomingQuery> q) {
          const std::string path = q->key().substr(std::string("ovix/D/").size());
          const int n = ++seen_[path];
          if (path == "value") q->reply(q->key(), "42");
          if (path == "empty") q->reply(q->key(), "");
          if (path == "missing") q->reply_error(kReplyNotFound);
          if (path == "joint" && q->payload()) q->reply_error(kReplyDirectOnly);
          if (path == "late" && n >= 2) q->reply(q->key(), "second");
          if (path == "timeout-text" && n == 1) q->reply_error("Timeout");
          if (path == "timeout-text" && n >= 2) q->reply(q->key(), "after");
          if ((path == "late" && n == 1) || path == "silent") held_.push_back(q);  // times out
          if (path == "gather") {
            // Answered only once five are waiting at the same time.
            gathered_.push_back(q);
            if (gathered_.size() == 5) {
              for (auto& g : gathered_) g->reply(g->key(), "all five");
              gathered_.clear();
            }
          }
        });
    queryable_ = std::move(*q);
    // The queryable's declaration travels to the client before the tests ask.
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto r = proxy().query_with_retry("ovix/D/value", std::nullopt, "GET");
          return r.has_value();
        },
        5s, 10ms));
    seen_.clear();
  }

  SessionHandle open() {
    auto config = base_zenoh_config();
    EXPECT_TRUE(config.has_value());
    auto s = open_zenoh_session(*config);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(nullptr);
  }

  ZenohProxy proxy() const {
    ZenohProxy p = ZenohProxy::for_device(client_, "D");
    p.base_timeout_ms = 100;
    p.max_timeout_ms = 200;
    p.retries = 2;
    return p;
  }

  SessionHandle server_, client_;
  ::ovix::zenoh::Declared queryable_;
  std::map<std::string, int> seen_;  // touched on the I/O thread only
  std::vector<std::shared_ptr<::ovix::zenoh::IncomingQuery>> held_;
  std::vector<std::shared_ptr<::ovix::zenoh::IncomingQuery>> gathered_;  // I/O thread only
};

TEST_F(ZenohProxyTest, RepliesErrorsAndSilence) {
  using K = ZenohProxyError::Kind;
  const ZenohProxy p = proxy();
  EXPECT_EQ(p.query_with_retry("ovix/D/value", std::nullopt, "GET").value(), "42");
  EXPECT_EQ(p.query_with_retry("ovix/D/empty", std::nullopt, "GET").value(), "");
  EXPECT_EQ(p.query_with_retry("ovix/D/late", std::nullopt, "GET").value(), "second");
  EXPECT_EQ(p.query_with_retry("ovix/D/timeout-text", std::nullopt, "GET").value(), "after");

  auto missing = p.query_with_retry("ovix/D/missing", std::nullopt, "GET");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "Zenoh query error: GET error: not_found: unknown bridge resource");

  auto write = p.set("/joint", "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().to_string(),
            "Zenoh query error: SET error: " + std::string(kReplyDirectOnly));

  // Answers that end empty (no queryable, or one that finishes without a word) are silence.
  for (const char* key : {"ovix/E/x", "ovix/D/nothing"}) {
    auto none = p.query_with_retry(key, std::nullopt, "GET");
    ASSERT_FALSE(none.has_value()) << key;
    EXPECT_EQ(none.error(), (ZenohProxyError{K::NoReply, ""})) << key;
  }
  const auto start = std::chrono::steady_clock::now();
  auto silent = p.query_with_retry("ovix/D/silent", std::nullopt, "GET");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), (ZenohProxyError{K::NoReply, ""}));
  // Three attempts of 100, 200 and 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);

  auto bad = p.query_with_retry("ovix//D", std::nullopt, "GET");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, K::Query);
}

TEST_F(ZenohProxyTest, AwaitedRequestsHoldNoWorkerWhileTheyWait) {
  // Five requests on a runtime with one worker, answered only when all five wait at once: a
  // request that held the worker while it waited would keep the others from being sent.
  auto runtime = Runtime::create("proxy-await", 1);
  ZenohProxy p = proxy();
  p.retries = 0;
  p.backoff = false;
  p.base_timeout_ms = 3000;
  std::vector<std::future<Result<std::string, ZenohProxyError>>> answers;
  for (int i = 0; i < 5; ++i) {
    answers.push_back(asio::co_spawn(runtime->executor(),
                                     p.async_query_with_retry("ovix/D/gather", std::nullopt, "GET"),
                                     asio::use_future));
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    auto r = a.get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, "all five");
  }

  // The other requests, awaited on the same worker: an error reply, a write, the retry after
  // silence, and the end of the attempts.
  using K = ZenohProxyError::Kind;
  const ZenohProxy q = proxy();
  const auto on_worker = [&](auto op) {
    return asio::co_spawn(runtime->executor(), std::move(op), asio::use_future).get();
  };
  EXPECT_EQ(on_worker(q.async_query_with_retry("ovix/D/late", std::nullopt, "GET")).value(),
            "second");
  EXPECT_EQ(on_worker(q.async_query_with_retry("ovix/D/missing", std::nullopt, "GET"))
                .error()
                .to_string(),
            "Zenoh query error: GET error: not_found: unknown bridge resource");
  EXPECT_EQ(on_worker(q.async_set("joint", "x")).error().to_string(),
            "Zenoh query error: SET error: " + std::string(kReplyDirectOnly));
  EXPECT_EQ(on_worker(q.async_query_with_retry("ovix/D/silent", std::nullopt, "GET")).error(),
            (ZenohProxyError{K::NoReply, ""}));
  // No capability queryable here: the summary and its fallback end empty at once, and the
  // pauses between the attempts are a timer on the worker until the deadline.
  ZenohProxy once = q;
  once.retries = 0;
  const auto started = std::chrono::steady_clock::now();
  auto summary = on_worker(once.async_fetch_capability_summary(started + 250ms, 100ms));
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().to_string(),
            "Zenoh query error: summary failed: No reply from Zenoh queryable; no-param fallback "
            "failed: No reply from Zenoh queryable");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  runtime->shutdown();
}

}  // namespace
}  // namespace ovix::client::zenoh
