// Every member of the typed instance set through the typed routines: each instance uses its
// own type's decoder, schema id and name, and the byte vector's exceptions hold exactly where
// they belong.
//
// Per type, the tests only call the typed routines and keep what they returned, with the
// value type left out; the checks are written once, over what was kept. So little is compiled
// per type that the whole type list is one compilation (no shards: they would parse these
// headers once each).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "client/typed/instance_set.hpp"
#include "client/typed/payload_codec.hpp"
#include "core/codec/encoded_payload.hpp"
#include "core/codec/le_bytes.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/typed/sub_wait.hpp"
#include "sdk/typed/sub_wait_impl.hpp"
#include "sdk/typed/typed_routines.hpp"
#include "sdk/typed/typed_test_support.hpp"

namespace ovix::sdk::testing {
namespace {

// What one step of a wait delivered.
struct StepSeen {
  bool event = false;     // the step had an outcome
  bool received = false;  // ... and it was a received message
  bool decoded = false;   // ... that decoded
  std::string error_text;
  std::string error_message;
  std::vector<std::uint8_t> reencoded;  // the decoded value encoded again (compact form)
  std::vector<std::uint8_t> bytes;      // the decoded value itself, for the byte vector
  std::uint8_t disabled = 0;
};

// The three waits of one type: its default value in the compact form, an empty compact
// payload on the same subscription, and a raw payload on a subscription of raw bytes.
struct SubWaitSeen {
  std::vector<std::uint8_t> sent;  // the compact form of the type's default value
  StepSeen compact;
  StepSeen empty;
  StepSeen raw;
};

class EveryTypedInstance : public HubTest {
 protected:
  void send(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(tx->send(message_bytes(std::move(bytes))));
  }
  template <class T>
  Subscription<T> make(std::uint8_t encoding) {
    return fed_subscription<T>(hub, dev, "t", encoding, tx, flag);
  }

  // One step of a fresh wait on `subscription`.
  template <class T>
  [[gnu::noinline]] StepSeen step(Subscription<T>& subscription) {
    SubWaitState<T> state(interrupt, std::chrono::seconds(5), subscription);
    const auto event = sub_wait_step(state, io.get_executor());
    StepSeen seen;
    seen.disabled = state.disabled;
    if (!event) return seen;
    seen.event = true;
    const auto* value = received(*event);
    if (value == nullptr) return seen;
    seen.received = true;
    if (!*value) {
      seen.error_text = value->error().text();
      seen.error_message = value->error().message();
      return seen;
    }
    seen.decoded = true;
    seen.reencoded = *client::encode_stream_payload<T>(**value, 0);
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) seen.bytes = **value;
    return seen;
  }

  asio::io_context io;
  FakeCtrlC ctrl_c;
  InterruptSource interrupt{ctrl_c.listener()};
  std::optional<HubSender> tx;
  ClosedFlag flag;
};

void check_sub_waits(const SubWaitSeen& seen, const std::string& name, bool byte_vector) {
  [&] {
    ASSERT_TRUE(seen.compact.event);
    ASSERT_TRUE(seen.compact.received);
    ASSERT_TRUE(seen.compact.decoded) << seen.compact.error_message;
    EXPECT_EQ(seen.compact.reencoded, seen.sent);
    EXPECT_EQ(seen.compact.disabled, kMessageBranch);
  }();
  [&] {
    ASSERT_TRUE(seen.empty.event && seen.empty.received && !seen.empty.decoded);
    EXPECT_EQ(seen.empty.error_text,
              "Failed to deserialize " + name + ": Hit the end of buffer, expected more data");
  }();
  [&] {
    ASSERT_TRUE(seen.raw.event && seen.raw.received);
    if (byte_vector) {
      ASSERT_TRUE(seen.raw.decoded);
      EXPECT_EQ(seen.raw.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    } else {
      ASSERT_FALSE(seen.raw.decoded);
      EXPECT_EQ(seen.raw.error_message, "Deserialization error: Failed to deserialize " + name +
                                            " from LE bytes: " + name +
                                            " does not support le_bytes deserialization");
    }
  }();
}

// Every member of the typed instance set decodes its own messages and names its own type when
// a payload cannot be decoded; only the byte vector takes raw payloads. (One step each: the
// message is queued, so the step delivers it at once.)
TEST_F(EveryTypedInstance, SubWaitDecodesItsOwnTypeAndOnlyTheByteVectorTakesRawPayloads) {
  core::for_each_type(client::TypedInstanceTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::string name = core::codec::le_bytes_type_name<T>();
    SCOPED_TRACE(name);
    refill_cooperative_budget();
    SubWaitSeen seen;
    seen.sent = *client::encode_stream_payload<T>(T{}, 0);
    auto compact = make<T>(core::codec::kCompactEncoding);
    send(seen.sent);
    seen.compact = step(compact);
    send({});
    seen.empty = step(compact);
    auto raw = make<T>(2);
    send({1, 2, 3});
    seen.raw = step(raw);
    check_sub_waits(seen, name, std::is_same_v<T, std::vector<std::uint8_t>>);
  });
}

// A schema id no member of the instance set has: every instance refuses it unless an exception
// applies.
constexpr std::uint16_t kForeignSchema = 0x0107;

std::string mismatch_text(std::string_view path, std::uint16_t expected) {
  return fmt::format("Schema mismatch at '{}': expected {:#06x}, got {:#06x}", path, expected,
                     kForeignSchema);
}

using client::PayloadEncoding;
constexpr std::uint8_t kPubOnly = client::kAccessPub;

std::vector<FakeResource> device_resources() {
  return {
      {"pub/postcard", kForeignSchema, kPubOnly, PayloadEncoding::Postcard},
      {"pub/json", kForeignSchema, kPubOnly, PayloadEncoding::Json},
      {"pub/raw", kForeignSchema, kPubOnly, PayloadEncoding::LeBytes},
      {"pub/any", 0, kPubOnly, PayloadEncoding::Postcard},
      {"sub/raw", kForeignSchema, client::kAccessSub, PayloadEncoding::LeBytes},
      {"get/raw", kForeignSchema, client::kAccessGet | client::kAccessSet,
       PayloadEncoding::LeBytes},
  };
}

// What one type's typed routines returned on the test's devices.
struct DeviceSeen {
  std::uint16_t id = 0;  // the type's schema id
  bool byte_vector = false;
  std::string name;
  // Observation of published values: pub/postcard, pub/json, pub/raw, pub/any and sub/raw on
  // the shared glove, pub/any on the direct one.
  std::string observe_postcard, observe_json, observe_raw, observe_any, observe_sub, observe_direct;
  std::string subscribe_raw;                      // the handle's subscribe of sub/raw
  Result<void, SdkError> got;                     // the handle's GET of get.raw
  Result<void, SdkError> set;                     // the handle's SET of get.raw
  std::optional<std::string> subscribe_skeleton;  // hand_skeleton; none for that topic's own type
  std::optional<std::string> global_tf;           // global tf; none for that topic's own type
  std::string global_skeleton;                    // global hand_skeleton
};

void check_on_device(const DeviceSeen& seen) {
  const std::uint16_t id = seen.id;
  // Observation of published values.
  EXPECT_EQ(seen.observe_postcard, mismatch_text("pub/postcard", id));
  EXPECT_EQ(seen.observe_json, mismatch_text("pub/json", id));
  EXPECT_EQ(seen.observe_raw, seen.byte_vector ? "<ok>" : mismatch_text("pub/raw", id));
  EXPECT_EQ(seen.observe_any, "<ok>");
  EXPECT_EQ(seen.observe_sub,
            "Access denied for 'sub/raw': resource does not support PUB operation");
  EXPECT_EQ(
      seen.observe_direct,
      "Unsupported operation: published observation requires an existing shared Zenoh session");

  // The handle's subscribe: no raw exception.
  EXPECT_EQ(seen.subscribe_raw, mismatch_text("sub/raw", id));

  // The handle's GET and SET of a raw resource: only the byte vector reaches it.
  [&] {
    if (seen.byte_vector) {
      EXPECT_TRUE(seen.got) << error_of(seen.got);
      EXPECT_TRUE(seen.set) << error_of(seen.set);
    } else {
      ASSERT_FALSE(seen.got);
      EXPECT_EQ(seen.got.error().kind(), SdkError::Kind::SchemaMismatch);
      EXPECT_EQ(seen.got.error().expected_schema(), id);
      EXPECT_EQ(seen.got.error().actual_schema(), kForeignSchema);
      ASSERT_FALSE(seen.set);
      EXPECT_EQ(seen.set.error().kind(), SdkError::Kind::SchemaMismatch);
      EXPECT_EQ(seen.set.error().expected_schema(), id);
    }
  }();

  // A virtual topic of the glove asked for with another type: the declared type first.
  if (seen.subscribe_skeleton) {
    EXPECT_EQ(*seen.subscribe_skeleton,
              "Internal error: Type mismatch for 'hand_skeleton': expected HandSkeleton, got " +
                  seen.name);
  }
  // The global topic of the gloves, the same way.
  if (seen.global_tf) {
    EXPECT_EQ(*seen.global_tf,
              "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got " +
                  seen.name);
  }
  EXPECT_EQ(seen.global_skeleton, "Path not found: hand_skeleton");
}

// The typed routines' outcomes, one routine per type each (not one copy per call).
template <class T>
[[gnu::noinline]] std::string observe_error(const OvixDevice& device, std::string_view path) {
  return error_of(observe_published<T>(device, path));
}
template <class T>
[[gnu::noinline]] std::string subscribe_error(const OvixDevice& device, std::string_view topic) {
  return error_of(device.subscribe<T>(topic));
}
template <class T>
[[gnu::noinline]] std::string global_error(std::string_view topic) {
  return error_of(subscribe_global<T>(SdkManager::global(), topic));
}
template <class T>
Result<void, SdkError> get_outcome(const OvixDevice& device, std::string_view path) {
  auto got = device.get<T>(path);
  if (got) return {};
  return fail(std::move(got.error()));
}

// Observation of published values, the device handle's typed subscribe and typed GET and SET,
// and the global subscription, for every member: its own schema id in the mismatch texts, its
// own name in the type texts, and the byte vector's raw exception on GET, SET and observation
// only (never on the handle's subscribe).
class EveryTypedInstanceOnADevice : public ::testing::Test {
 protected:
  ~EveryTypedInstanceOnADevice() override {
    SubscriptionHub::global()->unregister_device(shared.serial_number());
    SubscriptionHub::global()->unregister_device(direct.serial_number());
  }

  TestHome home;
  FakeDevice shared_glove{device_resources(), true, 1, "typed-glove", "TYPED-GLOVE-1"};
  FakeDevice direct_glove{device_resources(), false, 1, "typed-direct", "TYPED-GLOVE-2"};
  OvixDevice shared = OvixDevice::create(shared_glove.connection, false);
  OvixDevice direct = OvixDevice::create(direct_glove.connection, false);
};

TEST_F(EveryTypedInstanceOnADevice, MismatchTextsAndTheByteVectorException) {
  core::for_each_type(client::TypedInstanceTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    DeviceSeen seen;
    seen.id = core::schema_id_of<T>;
    seen.byte_vector = std::is_same_v<T, std::vector<std::uint8_t>>;
    seen.name = core::codec::le_bytes_type_name<T>();
    SCOPED_TRACE(seen.name);

    seen.observe_postcard = observe_error<T>(shared, "pub/postcard");
    seen.observe_json = observe_error<T>(shared, "pub/json");
    seen.observe_raw = observe_error<T>(shared, "pub/raw");
    seen.observe_any = observe_error<T>(shared, "pub/any");
    seen.observe_sub = observe_error<T>(shared, "sub/raw");
    seen.observe_direct = observe_error<T>(direct, "pub/any");
    seen.subscribe_raw = subscribe_error<T>(direct, "sub/raw");
    seen.got = get_outcome<T>(direct, "get.raw");
    seen.set = direct.set<T>("get.raw", T{});
    if constexpr (!std::is_same_v<T, core::HandSkeleton>) {
      seen.subscribe_skeleton = subscribe_error<T>(direct, "hand_skeleton");
    }
    if constexpr (!std::is_same_v<T, core::FrameTransforms>) {
      seen.global_tf = global_error<T>("tf");
    }
    seen.global_skeleton = global_error<T>("hand_skeleton");
    check_on_device(seen);
  });
}

}  // namespace
}  // namespace ovix::sdk::testing
