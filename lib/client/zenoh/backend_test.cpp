#include "client/zenoh/backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>

#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"
#include "client/zenoh/session_open.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client::zenoh {
namespace {

using namespace std::chrono_literals;

std::string le64(std::int64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] =
        static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

/// A device that speaks the session protocol itself, in a session of its own.
class ZenohBackendTest : public ::testing::Test {
 protected:
  ZenohBackendTest() {
    test::process_zenoh_namespace();
    device_ = open();
    client_ = open();
    auto q = device_->declare_queryable("ovix/D/**",
                                        [this](std::shared_ptr<::ovix::zenoh::IncomingQuery> q) {
                                          const std::string path = q->key().substr(7);
                                          if (path == "value") q->reply(q->key(), "42");
                                          if (path == "echo" && q->payload())
                                            q->reply(q->key(), "got:" + *q->payload());
                                          if (path == "silent") {
                                            std::lock_guard lock(mu_);
                                            held_.push_back(q);
                                          }
                                        });
    queryable_ = std::move(*q);
    auto t = device_->declare_queryable(
        "ovix/D/@time_sync", [this](std::shared_ptr<::ovix::zenoh::IncomingQuery> q) {
          if (q->payload() == std::optional<std::string>("probe")) {
            std::unique_lock lock(mu_);
            if (applied_.size() >= hold_probes_after_) {
              held_probes_.push_back(q);
              return;
            }
            lock.unlock();
            const auto now = static_cast<std::int64_t>(unix_time_us());
            q->reply(q->key(), le64(now + 1000) + le64(now + 1000));  // the device runs 1 ms ahead
          } else if (q->payload() && q->payload()->size() == 8) {
            std::lock_guard lock(mu_);
            applied_.push_back(*q->payload());
            q->reply(q->key(), "ok");
          }
        });
    time_sync_ = std::move(*t);
    EXPECT_TRUE(test::wait_until(
        [&] {
          return ZenohProxy::for_device(client_, "D")
              .query_with_retry("ovix/D/value", std::nullopt, "GET")
              .has_value();
        },
        5s, 10ms));
    ZenohProxy p = ZenohProxy::for_device(client_, "D");
    p.backoff = false;
    p.base_timeout_ms = 100;
    p.retries = 1;
    backend_ = ZenohBackend::create(p, Runtime::create("zenoh-backend", 2), false);
  }
  ~ZenohBackendTest() override {
    std::lock_guard lock(mu_);
    held_.clear();
    held_probes_.clear();
  }

  std::size_t held_probe_count() {
    std::lock_guard lock(mu_);
    return held_probes_.size();
  }
  std::size_t applied_count() {
    std::lock_guard lock(mu_);
    return applied_.size();
  }

  SessionHandle open() {
    auto config = base_zenoh_config();
    auto s = open_zenoh_session(*config);
    EXPECT_TRUE(s.has_value());
    return s.value_or(nullptr);
  }

  SessionHandle device_, client_;
  ::ovix::zenoh::Declared queryable_, time_sync_;
  std::mutex mu_;
  std::vector<std::shared_ptr<::ovix::zenoh::IncomingQuery>> held_;
  std::vector<std::string> applied_;
  /// Probes are held unanswered once this many corrections were applied.
  std::size_t hold_probes_after_ = std::numeric_limits<std::size_t>::max();
  std::vector<std::shared_ptr<::ovix::zenoh::IncomingQuery>> held_probes_;
  std::shared_ptr<ZenohBackend> backend_;
};

TEST_F(ZenohBackendTest, RequestsAndTheirFailures) {
  auto v = backend_->get("value");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(std::string(v->begin(), v->end()), "42");
  const std::vector<std::uint8_t> payload = {'h', 'i'};
  auto c = backend_->call("echo", payload);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::string(c->begin(), c->end()), "got:hi");
  EXPECT_TRUE(backend_->set("echo", payload).has_value());

  auto silent_call = backend_->call("silent", payload);
  ASSERT_FALSE(silent_call.has_value());
  EXPECT_EQ(silent_call.error().kind(), ClientError::Kind::OperationTimeout);
  auto silent_get = backend_->get("silent");
  ASSERT_FALSE(silent_get.has_value());
  EXPECT_EQ(silent_get.error().message(), "Protocol error: No reply from Zenoh queryable");

  // From a worker of another runtime the operation still runs on the backend's own.
  auto other = Runtime::create("caller", 2);
  auto inside = block_on(*other, [this]() -> asio::awaitable<bool> {
    co_return backend_->get("value").has_value();
  }());
  EXPECT_TRUE(inside);

  backend_->close();
  EXPECT_FALSE(backend_->is_connected());
  auto after = backend_->get("value");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), ClientError::Kind::Disconnected);
  RawZenohPublisher publisher(backend_, "topic", false);
  EXPECT_EQ(publisher.publish(payload).error().kind(), ClientError::Kind::Disconnected);
  // The backend's session was its own; the device's stays up.
  EXPECT_TRUE(device_->liveliness_get("ovix/**").has_value());
}

TEST_F(ZenohBackendTest, SubscribersOfOnePathShareOneSessionSubscriber) {
  auto a = backend_->subscribe("topic");
  auto other = backend_->subscribe("other");
  auto c = backend_->subscribe("topic");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(a->first, c->first);
  EXPECT_EQ(backend_->subscription_count(), 2u);
  ASSERT_TRUE(test::wait_until(
      [&] {
        (void)device_->put("ovix/D/topic", "x");
        return a->second.try_recv().has_value();
      },
      5s, 10ms));
  ASSERT_TRUE(test::wait_until([&] { return c->second.try_recv().has_value(); }, 5s, 10ms));

  // With every receiver of "topic" gone, the next sample removes its subscriber.
  {
    auto drop_a = std::move(a->second);
    auto drop_c = std::move(c->second);
  }
  EXPECT_TRUE(test::wait_until(
      [&] {
        (void)device_->put("ovix/D/topic", "y");
        return backend_->subscription_count() == 1u;
      },
      5s, 10ms));
  auto again = backend_->subscribe("topic");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(backend_->subscription_count(), 2u);
}

TEST_F(ZenohBackendTest, AStreamKeptThroughACloseOnTheSharedSessionIsFedUntilItsReceiverGoes) {
  // A link replaced by another to the same keys hands its streams on: asked to keep them, its
  // close leaves them fed while the session they are on outlives it (the process's own).
  struct Case {
    const char* name;
    bool shared_session;
    bool keep;
    bool fed_after_close;
  };
  const Case cases[] = {
      {"kept, on the shared session", true, true, true},
      {"not kept", true, false, false},
      {"kept, on a session of the backend's own", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ZenohBackend> backend = backend_;
    if (c.shared_session) {
      auto shared = get_shared_zenoh_session();
      ASSERT_TRUE(shared.has_value());
      backend = ZenohBackend::create(ZenohProxy::for_device(*shared, "D"),
                                     Runtime::create("zenoh-backend", 2), false);
    }
    auto stream = backend->subscribe("topic");
    ASSERT_TRUE(stream.has_value());
    StreamReceiver& rx = stream->second;
    ASSERT_TRUE(test::wait_until(
        [&] {
          (void)device_->put("ovix/D/topic", "before");
          return rx.try_recv().has_value();
        },
        5s, 10ms));
    if (c.keep) backend->keep_streams_through_close();
    backend->close();
    EXPECT_FALSE(backend->is_connected());
    EXPECT_EQ(backend->subscribe("topic").error().kind(), ClientError::Kind::Disconnected);
    while (rx.try_recv()) {
    }
    if (c.fed_after_close) {
      ASSERT_TRUE(test::wait_until(
          [&] {
            (void)device_->put("ovix/D/topic", "after");
            auto got = rx.try_recv();
            return got && std::string((*got)->begin(), (*got)->end()) == "after";
          },
          5s, 10ms));
      // Its receiver gone, the next sample ends the kept subscriber.
      { auto gone = std::move(stream->second); }
      EXPECT_TRUE(test::wait_until(
          [&] {
            (void)device_->put("ovix/D/topic", "late");
            return backend->subscription_count() == 0u;
          },
          5s, 10ms));
    } else {
      EXPECT_TRUE(test::wait_until(
          [&] {
            auto got = rx.try_recv();
            return !got && got.error().code == base::channel::ChannelErrc::Closed;
          },
          5s, 10ms));
    }
  }
}

TEST_F(ZenohBackendTest, PublishesPutsOnTheTopicUnlessABridgeSharesTheDevice) {
  // What the subscriber saw is shared with its callback: a put still being delivered on the
  // session's thread when the test ends must not write into the test's freed locals.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> payloads;
  };
  auto seen = std::make_shared<Seen>();
  auto sub = device_->declare_subscriber("ovix/D/cmd", [seen](const ::ovix::zenoh::Sample& s) {
    std::lock_guard lock(seen->mu);
    seen->payloads.push_back(s.payload);
  });
  ASSERT_TRUE(sub.has_value());
  const std::vector<std::uint8_t> payload = {'g', 'o'};
  RawZenohPublisher direct(backend_, "/cmd", false);
  EXPECT_TRUE(test::wait_until(
      [&] {
        EXPECT_TRUE(direct.publish(payload).has_value());
        std::lock_guard lock(seen->mu);
        return !seen->payloads.empty();
      },
      5s, 20ms));
  RawZenohPublisher bridged(backend_, "cmd", true);
  auto refused = bridged.publish(payload);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Protocol error: Zenoh put error: direct_only: device is already controlled by another "
            "process. Only one writer allowed — close that process and reconnect to take over.");
}

TEST_F(ZenohBackendTest, TimeSyncAppliesTheCorrection) {
  auto r = backend_->time_sync();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The device is 1000 us ahead: the correction moves it back by that, give or take half of
  // the difference between the two legs of the exchange, which the round trip bounds (a busy
  // machine can hold either leg for milliseconds). The margin covers the microseconds between
  // the wall-clock and steady-clock readings.
  EXPECT_GE(r->rtt, 0);
  EXPECT_LE(std::llabs(r->offset + 1000), r->rtt / 2 + 50)
      << "offset " << r->offset << " us, rtt " << r->rtt << " us";
  std::lock_guard lock(mu_);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], le64(r->offset));
  auto [us, rest] = wall_clock_micros();
  EXPECT_GT(us, 1'600'000'000'000'000u);
  EXPECT_LT(rest, 10);
}

// The automatic time sync's exchange in flight when the backend is closed or released is
// abandoned with it: the probe's late answer leads to no correction, and the release does
// not wait for the query's own time-out.
TEST_F(ZenohBackendTest, AnAutomaticExchangeInFlightEndsWithTheBackend) {
  struct Case {
    const char* name;
    std::size_t applied_before;  // exchanges that finish before the held one
    bool close_first;
  };
  const Case cases[] = {
      {"initial exchange, released", 0, false},
      {"initial exchange, closed", 0, true},
      {"periodic exchange, released", 1, false},
      {"periodic exchange, closed", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = open();
    ASSERT_TRUE(client);
    {
      std::lock_guard lock(mu_);
      applied_.clear();
      held_probes_.clear();
      hold_probes_after_ = c.applied_before;
    }
    auto backend = ZenohBackend::create(ZenohProxy::for_device(client, "D"),
                                        Runtime::create("zenoh-backend", 2), true, 50ms);
    ASSERT_TRUE(test::wait_until([&] { return held_probe_count() > 0; }, 5s, 5ms));
    EXPECT_EQ(applied_count(), c.applied_before);
    const auto started = std::chrono::steady_clock::now();
    if (c.close_first) backend->close();
    backend.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    {
      std::lock_guard lock(mu_);
      const auto now = static_cast<std::int64_t>(unix_time_us());
      for (auto& q : held_probes_) q->reply(q->key(), le64(now + 1000) + le64(now + 1000));
    }
    EXPECT_FALSE(test::wait_until([&] { return applied_count() > c.applied_before; }, 300ms, 5ms));
  }
}

}  // namespace
}  // namespace ovix::client::zenoh
