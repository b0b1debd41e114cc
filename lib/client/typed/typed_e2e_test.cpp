// The typed client routines against the simulated device (build/bin/ovix-sim --typed), in
// each payload encoding.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "client/testing/capability_editor.hpp"
#include "client/testing/fast_options.hpp"
#include "client/typed/publisher.hpp"
#include "client/typed/stream.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "support/bytes.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/trace_hash.hpp"
#include "support/sim/values.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using testing::CapabilityEditor;
using Bytes = std::vector<std::uint8_t>;

// Members are destroyed in reverse order, so the device handle and then the registry go before the
// simulated device they are connected to.
struct Connected {
  test::SimDevice sim;
  DeviceRegistry registry;
  std::shared_ptr<ClientManager> device;
};

// Starts a simulator of its own for each call, with `extra` appended after the two fixed
// arguments, and connects to the address it reports. A failed connection is recorded with EXPECT
// and leaves `device` null, since the fatal ASSERT macros cannot be used in a function that
// returns a value; callers therefore assert on `device` before they dereference it.
std::unique_ptr<Connected> connect(std::vector<std::string> extra = {}) {
  auto c = std::make_unique<Connected>();
  std::vector<std::string> args{"--trace", "--typed"};
  args.insert(args.end(), extra.begin(), extra.end());
  c->sim = test::start_sim("glove", args);
  EXPECT_FALSE(c->sim.address.empty());
  auto m = c->registry.connect_by_address("glove", c->sim.address, testing::fast_options());
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  if (m) c->device = *m;
  return c;
}

using test::text_of;

using sim::fnv1a;

/// Runs `op` on the connection's runtime and waits for it (at most five seconds).
template <class T>
std::optional<T> run(ClientManager& device, asio::awaitable<T> op) {
  // The coroutine runs on the connection's own workers while this thread blocks on the future, so
  // a call from one of those workers would hold up the runtime it waits for.
  auto future =
      asio::co_spawn(device.runtime_handle()->executor(), std::move(op), asio::use_future);
  if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The steps share one simulator and build on each other: the 1.5 that the JSON read expects is the
// value left by the compact write before it, so the steps cannot be reordered freely.
TEST(TypedClientE2E, GetAndSetInEveryEncoding) {
  auto c = connect();
  ASSERT_TRUE(c->device);
  ClientManager& d = *c->device;
  ASSERT_TRUE(CapabilityEditor::set(d, "typed/json/torque", PayloadEncoding::Json));
  ASSERT_TRUE(CapabilityEditor::set(d, "typed/le_bytes/modes", PayloadEncoding::LeBytes));

  // Compact.
  EXPECT_EQ(d.get<core::TorqueCmd>("typed/postcard/torque")->iq_a_sv, 0.5f);
  ASSERT_TRUE(d.set("typed/postcard/torque", core::TorqueCmd{1.5f}));
  // 1.5f is 0x3FC00000, so its four bytes in little-endian order are 00 00 C0 3F, with no framing
  // around the single field.
  EXPECT_EQ(*d.get_resource_raw("typed/postcard/torque"), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(d.get<core::TorqueCmd>("/typed/postcard/torque")->iq_a_sv, 1.5f);

  // JSON: read and written as text.
  EXPECT_EQ(d.get<core::TorqueCmd>("typed/json/torque")->iq_a_sv, 1.5f);
  ASSERT_TRUE(d.set("typed/json/torque", core::TorqueCmd{-3.25f}));
  EXPECT_EQ(text_of(*d.get_resource_raw("typed/json/torque")), R"({"iq_a_sv":-3.25})");
  EXPECT_EQ(d.get<core::TorqueCmd>("typed/json/torque")->iq_a_sv, -3.25f);

  // Raw little-endian: the byte vector alone, whatever the declared schema.
  EXPECT_EQ(*d.get<Bytes>("typed/le_bytes/modes"), (Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(d.set("typed/le_bytes/modes", Bytes{9, 8}));
  EXPECT_EQ(*d.get_resource_raw("typed/le_bytes/modes"), (Bytes{9, 8}));
  // In the message the expected id belongs to the C++ type (0x000C for std::string) and the other
  // one is the id declared for the resource, 0x0145.
  EXPECT_EQ(d.get<std::string>("typed/le_bytes/modes").error().message(),
            "Schema mismatch for 'typed/le_bytes/modes': expected 0x000C, got 0x0145");
  // ControlModeVec carries the declared id 0x0145, so it passes the schema check and fails one
  // step later, at the decoding or, in the set below, the encoding of a raw form it does not have.
  EXPECT_EQ(d.get<core::ControlModeVec>("typed/le_bytes/modes").error(),
            ClientError::deserialize_error());
  EXPECT_EQ(d.set("typed/le_bytes/modes", core::ControlModeVec{{1}}).error(),
            ClientError::serialize_error());
  EXPECT_EQ(*d.get_resource_raw("typed/le_bytes/modes"), (Bytes{9, 8}));  // nothing was sent

  // Compact resources take the byte vector only under its own id (or none).
  EXPECT_EQ(d.get<Bytes>("typed/postcard/torque").error().message(),
            "Schema mismatch for 'typed/postcard/torque': expected 0x0011, got 0x0140");

  // Schema id 0 takes every type; the payload decides.
  EXPECT_EQ(*d.get<std::int32_t>("typed/untyped"), -7);
  EXPECT_EQ(d.get<core::ImuData>("typed/untyped").error(), ClientError::deserialize_error());
  ASSERT_TRUE(d.set("typed/untyped", std::int32_t{300}));
  EXPECT_EQ(*d.get<std::int32_t>("typed/untyped"), 300);

  // Lookup: one leading '/' is dropped, the path in errors is the caller's.
  EXPECT_EQ(d.get<std::int32_t>("//typed/untyped").error().message(),
            "Resource path not found: //typed/untyped");
  EXPECT_EQ(d.set("/typed/none", std::int8_t{1}).error().message(),
            "Resource path not found: /typed/none");

  // f32 and f64 lists are distinct types.
  ASSERT_TRUE(CapabilityEditor::set(d, "typed/untyped", PayloadEncoding::Postcard, 21));
  // The 21 given to the editor is 0x0015, the id of the f64 list; the f32 list has 0x0014, so the
  // refusal rests on the element type alone.
  EXPECT_EQ(d.set("typed/untyped", std::vector<float>{1.0f}).error().message(),
            "Schema mismatch for 'typed/untyped': expected 0x0014, got 0x0015");
  ASSERT_TRUE(d.set("typed/untyped", std::vector<double>{0.5, -2.0}));
  EXPECT_EQ(*d.get<std::vector<double>>("typed/untyped"), (std::vector<double>{0.5, -2.0}));
}

TEST(TypedClientE2E, SetSizeLimitsOfOneFrame) {
  auto c = connect();
  ASSERT_TRUE(c->device);
  ClientManager& d = *c->device;
  // Raw bytes, so the payload is exactly the value: 5 prefix bytes and the payload must fit
  // the frame's 1480.
  ASSERT_TRUE(CapabilityEditor::set(d, "typed/blob", PayloadEncoding::LeBytes));
  struct Case {
    std::size_t payload;
    std::string error;  // empty: written
  };
  // 1475 + 5 = 1480 just fits and 1476 + 5 = 1481 is the first size that does not. The last case
  // is larger still and fails with a different message, so the two limits are told apart by the
  // text.
  const Case cases[] = {
      {1475, ""},
      {1476, "Protocol error: Encode failed: BufferTooSmall"},
      {1481, "Protocol error: Encode failed: BufferTooSmall"},
      {1495, "Protocol error: Encode failed: BufferTooSmall"},
      {1500, "Protocol error: Payload serialize error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.payload);
    const Bytes value(k.payload, static_cast<std::uint8_t>(k.payload));
    auto written = d.set("typed/blob", value);
    if (k.error.empty()) {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(*d.get<Bytes>("typed/blob"), value);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), k.error);
    }
  }
}

TEST(TypedClientE2E, SubscribeDecodesAndReleases) {
  auto c = connect();
  ASSERT_TRUE(c->device);
  ClientManager& d = *c->device;
  EXPECT_EQ(d.subscribe<core::ImuData>("glove/tactile").error().message(),
            "Schema mismatch for 'glove/tactile': expected 0x0105, got 0x0220");
  {
    // The block bounds the life of `imu`: its destruction at the closing brace is what triggers
    // the cancellation awaited after it, so that check must stay outside.
    auto imu = d.subscribe<core::ImuData>("glove/imu");
    ASSERT_TRUE(imu) << imu.error().message();
    EXPECT_EQ(imu->encoding(), 0);
    std::optional<core::ImuData> got;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // try_recv does not wait for a message, so the loop polls every 5 ms until the first one or
    // the deadline. It does not tell an empty stream from a failed one; either ends in the
    // assertion below.
    while (!got && std::chrono::steady_clock::now() < deadline) {
      auto r = imu->try_recv();
      if (r)
        got = *r;
      else
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(got);
    // The expected reading is rebuilt from the sequence number and timestamp of the message that
    // arrived, so the test does not depend on which message of the stream comes first.
    EXPECT_EQ(core::compact_to_bytes(*got),
              core::compact_to_bytes(sim::imu_reading(got->header.seq, got->header.timestamp_us)));
    ASSERT_TRUE(c->sim.wait_for(R"("rx":"0x32")", 2s));
  }
  // The last handle is gone: the stream is cancelled on the device.
  EXPECT_TRUE(c->sim.wait_for(R"("rx":"0x34")", 3s));

  // The byte vector opens a raw resource of any declared schema and gets the bytes as sent.
  ASSERT_TRUE(CapabilityEditor::set(d, "glove/status", PayloadEncoding::LeBytes));
  auto raw = d.subscribe<Bytes>("glove/status");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->encoding(), 2);
  std::optional<Bytes> message;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!message && std::chrono::steady_clock::now() < deadline) {
    if (auto r = raw->try_recv())
      message = *r;
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(message);
  // The resource was relisted as raw on the client, yet the message still decodes as a compact
  // TactileGloveStatus: the bytes were handed over without any conversion.
  EXPECT_TRUE(core::compact_decode<core::TactileGloveStatus>(*message));
}

TEST(TypedClientE2E, PublisherSendsEncodedFrames) {
  auto c = connect();
  ASSERT_TRUE(c->device);
  ClientManager& d = *c->device;
  auto pub = d.publisher<core::JointCommandFrame>("typed/joint_commands");
  ASSERT_TRUE(pub) << pub.error().message();
  core::JointCommandFrame frame;
  frame.seq = 7;
  frame.joints[3].position = 0.25f;
  ASSERT_TRUE(pub->publish(frame));
  const Bytes expected = core::compact_to_bytes(frame);
  EXPECT_TRUE(c->sim.wait_for(
      fmt::format(R"("len":{},"fnv":{},"known":true)", expected.size(), fnv1a(expected)), 3s));

  // A publisher in an encoding the type has no form for sends nothing and stays usable.
  auto raw = d.publisher<core::JointCommandFrame>("typed/joint_commands");
  ASSERT_TRUE(raw);
  // 314 is 0x013A, one below the frame's own id 0x013B, so creating a publisher now fails on the
  // schema before the raw encoding could matter.
  ASSERT_TRUE(CapabilityEditor::set(d, "typed/joint_commands", PayloadEncoding::LeBytes, 314));
  EXPECT_EQ(d.publisher<core::JointCommandFrame>("typed/joint_commands").error().message(),
            "Schema mismatch for 'typed/joint_commands': expected 0x013B, got 0x013A");
  EXPECT_EQ(d.publisher<core::JointCommandFrame>("glove/none").error().message(),
            "Resource path not found: glove/none");
}

TEST(TypedClientE2E, AsynchronousSet) {
  auto c = connect();
  ASSERT_TRUE(c->device);
  ClientManager& d = *c->device;
  // No schema check, always the compact form.
  auto done = run(d, d.set_async("typed/postcard/torque", Bytes{1, 2, 3}));
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().message();
  EXPECT_EQ(*d.get_resource_raw("typed/postcard/torque"), (Bytes{3, 1, 2, 3}));
  done = run(d, d.set_async("typed/postcard/torque", true));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(*d.get_resource_raw("typed/postcard/torque"), (Bytes{1}));
  // The value is encoded at the call: changed before the write is awaited, it is written as
  // it was.
  Bytes value{4, 5, 6};
  auto write = d.set_async("typed/postcard/torque", value);
  // If the coroutine read `value` when it first runs, the resource would hold a length of 40 and
  // forty nines, so the check below tells early from late encoding.
  value.assign(40, 9);
  done = run(d, std::move(write));
  ASSERT_TRUE(done && *done) << (done ? done->error().message() : "");
  EXPECT_EQ(*d.get_resource_raw("typed/postcard/torque"), (Bytes{3, 4, 5, 6}));

  // Too large for the 2048-byte buffer is reported before the missing path.
  done = run(d, d.set_async("typed/none", Bytes(2047, 0)));
  // A length of 2047 needs two varint bytes, so the encoded value takes 2049 bytes, one more than
  // the buffer holds. The next call, with 3 elements, gets past encoding and reports the path.
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error(), ClientError::serialize_error());
  done = run(d, d.set_async("typed/none", Bytes(3, 0)));
  EXPECT_EQ(done->error().message(), "Resource path not found: typed/none");
  done = run(d, d.set_async("typed/blob", Bytes(1474, 0)));  // 1476 compact bytes
  // 1474 elements and the two length bytes exceed the 1475 bytes a frame can carry by one.
  EXPECT_EQ(done->error().message(), "Protocol error: Encode failed: BufferTooSmall");
}

TEST(TypedClientE2E, AsynchronousSetReportsTheReply) {
  struct Case {
    std::vector<std::string> sim_args;
    std::string error;
  };
  // Status 300 does not fit a byte, where it would become 44, so that case shows the status
  // reported at its full width. The last case answers with another message type instead of an
  // error status.
  const Case cases[] = {
      {{"--reply-status", "0x22:7"}, "Protocol error: Server error: 7"},
      {{"--reply-status", "0x22:300"}, "Protocol error: Server error: 300"},
      {{"--reply-type", "0x22:0x21"},
       "Protocol error: Unexpected response type: expected 0x23, got 0x21"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    // The replies are set by launch arguments, so each case needs a simulator of its own.
    auto c = connect(k.sim_args);
    ASSERT_TRUE(c->device);
    auto done = run(*c->device, c->device->set_async("typed/untyped", std::int32_t{1}));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().message(), k.error);
  }
}

// A typed GET and SET of one type on one resource, reduced to their errors (none: done).
struct RawProbe {
  std::uint16_t id;
  bool byte_vector;
  bool control_modes;
  std::optional<ClientError> got;
  std::optional<ClientError> written;
};

template <class T>
RawProbe probe_raw_resource(ClientManager& d, const std::string& path) {
  RawProbe p{core::schema_id_of<T>, std::is_same_v<T, Bytes>,
             std::is_same_v<T, core::ControlModeVec>, std::nullopt, std::nullopt};
  // The read comes before the write: for the byte vector T{} is an empty payload, which replaces
  // the resource's content. The other types are expected to be refused.
  if (auto got = d.get<T>(path); !got) p.got = got.error();
  if (auto written = d.set<T>(path, T{}); !written) p.written = written.error();
  return p;
}

// Over the whole type table: only the byte vector takes a raw resource declared as another
// type; the declared type itself passes the schema check and then has no raw form.
TEST(TypedClientE2E, TheByteVectorAloneTakesAnyRawResource) {
  auto c = connect();
  ASSERT_TRUE(c->device);
  ClientManager& d = *c->device;
  ASSERT_TRUE(CapabilityEditor::set(d, "typed/le_bytes/modes", PayloadEncoding::LeBytes));
  const std::string path = "typed/le_bytes/modes";
  std::vector<RawProbe> probes;
  core::for_each_type(core::SchemaTypes{}, [&](auto tag) {
    probes.push_back(probe_raw_resource<typename decltype(tag)::type>(d, path));
  });
  for (const RawProbe& p : probes) {
    SCOPED_TRACE(p.id);
    if (p.byte_vector) {
      EXPECT_FALSE(p.got) << p.got->message();
      EXPECT_FALSE(p.written) << p.written->message();
    } else if (p.control_modes) {
      // Comparing the optional with an error also fails when it is empty, so a call that wrongly
      // succeeded is caught here.
      EXPECT_EQ(p.got, ClientError::deserialize_error());
      EXPECT_EQ(p.written, ClientError::serialize_error());
    } else {
      const auto mismatch = ClientError::schema_mismatch(p.id, 0x0145, path);
      EXPECT_EQ(p.got, mismatch);
      EXPECT_EQ(p.written, mismatch);
    }
  }
}

TEST(TypedClientE2E, SpawnPlacesTasksOnTheCallersOrTheConnectionsRuntime) {
  auto c = connect();
  ASSERT_TRUE(c->device);
  ClientManager& d = *c->device;
  // The promise is held by reference, so it must outlive the task. The lambda captures nothing, so
  // the coroutine does not depend on the closure object after the call.
  auto where = [](std::promise<Runtime*>& out) -> asio::awaitable<void> {
    out.set_value(Runtime::current());
    co_return;
  };
  std::promise<Runtime*> outside;
  JoinHandle task = d.spawn(where(outside));
  auto ran = outside.get_future();
  ASSERT_EQ(ran.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ran.get(), d.runtime_handle().get());

  auto other = Runtime::create("spawn-test", 2);
  std::promise<Runtime*> inside;
  std::promise<JoinHandle> started;
  // Called from a worker of `other`, the same spawn is expected to stay on `other` instead of
  // moving to the connection's runtime.
  asio::post(other->executor(), [&] { started.set_value(d.spawn(where(inside))); });
  auto on = inside.get_future();
  ASSERT_EQ(on.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(on.get(), other.get());
  auto handle = started.get_future().get();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The task sets its promise before it returns, so `inside` can be ready while the handle is not
  // finished yet; hence the poll.
  while (!handle.finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(handle.finished());
  other->shutdown();
}

}  // namespace
}  // namespace ovix::client
