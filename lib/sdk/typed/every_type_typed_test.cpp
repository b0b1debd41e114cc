// Every member of the typed instance set through the typed routines: each instance uses its
// own type's decoder, schema id and name, and the byte vector's exceptions hold exactly where
// they belong. Compiled in shards (each compilation takes its share of the type table).

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "client/typed/instance_set.hpp"
#include "client/typed/payload_codec.hpp"
#include "core/codec/encoded_payload.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/schema/shard.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/typed/sub_wait.hpp"
#include "sdk/typed/typed_routines.hpp"
#include "sdk/typed/typed_test_support.hpp"

namespace ovix::sdk::testing {
namespace {

using ThisShard = core::shard::ThisShard<client::TypedInstanceTypes>;

class OVIX_SHARD_NAME(EveryTypedInstance) : public HubTest {
 protected:
  void send(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(tx->send(message_bytes(std::move(bytes))));
  }
  template <class T>
  Subscription<T> make(std::uint8_t encoding) {
    return fed_subscription<T>(hub, dev, "t", encoding, tx, flag);
  }

  asio::io_context io;
  FakeCtrlC ctrl_c;
  InterruptSource interrupt{ctrl_c.listener()};
  std::optional<HubSender> tx;
  ClosedFlag flag;
};

// Every member of the typed instance set decodes its own messages and names its own type when
// a payload cannot be decoded; only the byte vector takes raw payloads. (One step each: the
// message is queued, so the step delivers it at once.)
TEST_F(OVIX_SHARD_NAME(EveryTypedInstance), SubWaitDecodesItsOwnTypeAndOnlyTheByteVectorTakesRawPayloads) {
  const auto executor = io.get_executor();
  core::for_each_type(ThisShard{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::string name = core::codec::le_bytes_type_name<T>();
    SCOPED_TRACE(name);
    refill_cooperative_budget();
    auto compact = make<T>(core::codec::kCompactEncoding);
    const auto bytes = *client::encode_stream_payload<T>(T{}, 0);
    send(bytes);
    SubWaitState<T> first(interrupt, std::chrono::seconds(5), compact);
    auto event = sub_wait_step(first, executor);
    ASSERT_TRUE(event);
    const auto* value = received(*event);
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(*value) << value->error().message();
    EXPECT_EQ(*client::encode_stream_payload<T>(**value, 0), bytes);
    EXPECT_EQ(first.disabled, kMessageBranch);

    send({});
    SubWaitState<T> empty(interrupt, std::chrono::seconds(5), compact);
    event = sub_wait_step(empty, executor);
    ASSERT_TRUE(event && received(*event) && !*received(*event));
    EXPECT_EQ(received(*event)->error().text(),
              "Failed to deserialize " + name + ": Hit the end of buffer, expected more data");

    auto raw = make<T>(2);
    send({1, 2, 3});
    SubWaitState<T> third(interrupt, std::chrono::seconds(5), raw);
    event = sub_wait_step(third, executor);
    ASSERT_TRUE(event && received(*event));
    value = received(*event);
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      ASSERT_TRUE(*value);
      EXPECT_EQ(**value, (std::vector<std::uint8_t>{1, 2, 3}));
    } else {
      ASSERT_FALSE(*value);
      EXPECT_EQ(value->error().message(),
                "Deserialization error: Failed to deserialize " + name + " from LE bytes: " +
                    name + " does not support le_bytes deserialization");
    }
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
      {"get/raw", kForeignSchema, client::kAccessGet | client::kAccessSet, PayloadEncoding::LeBytes},
  };
}

// Observation of published values, the device handle's typed subscribe and typed GET and SET,
// and the global subscription, for every member: its own schema id in the mismatch texts, its
// own name in the type texts, and the byte vector's raw exception on GET, SET and observation
// only (never on the handle's subscribe).
class OVIX_SHARD_NAME(EveryTypedInstanceOnADevice) : public ::testing::Test {
 protected:
  ~OVIX_SHARD_NAME(EveryTypedInstanceOnADevice)() override {
    SubscriptionHub::global()->unregister_device(shared.serial_number());
    SubscriptionHub::global()->unregister_device(direct.serial_number());
  }

  TestHome home;
  FakeDevice shared_glove{device_resources(), true, 1, "typed-glove", "TYPED-GLOVE-1"};
  FakeDevice direct_glove{device_resources(), false, 1, "typed-direct", "TYPED-GLOVE-2"};
  OvixDevice shared = OvixDevice::create(shared_glove.connection, false);
  OvixDevice direct = OvixDevice::create(direct_glove.connection, false);
};

TEST_F(OVIX_SHARD_NAME(EveryTypedInstanceOnADevice), MismatchTextsAndTheByteVectorException) {
  core::for_each_type(ThisShard{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    constexpr std::uint16_t id = core::schema_id_of<T>;
    constexpr bool bytes = std::is_same_v<T, std::vector<std::uint8_t>>;
    const std::string name = core::codec::le_bytes_type_name<T>();
    SCOPED_TRACE(name);

    // Observation of published values.
    EXPECT_EQ(error_of(observe_published<T>(shared, "pub/postcard")), mismatch_text("pub/postcard", id));
    EXPECT_EQ(error_of(observe_published<T>(shared, "pub/json")), mismatch_text("pub/json", id));
    EXPECT_EQ(error_of(observe_published<T>(shared, "pub/raw")),
              bytes ? "<ok>" : mismatch_text("pub/raw", id));
    EXPECT_EQ(error_of(observe_published<T>(shared, "pub/any")), "<ok>");
    EXPECT_EQ(error_of(observe_published<T>(shared, "sub/raw")),
              "Access denied for 'sub/raw': resource does not support PUB operation");
    EXPECT_EQ(error_of(observe_published<T>(direct, "pub/any")),
              "Unsupported operation: published observation requires an existing shared Zenoh session");

    // The handle's subscribe: no raw exception.
    EXPECT_EQ(error_of(direct.subscribe<T>("sub/raw")), mismatch_text("sub/raw", id));

    // The handle's GET and SET of a raw resource: only the byte vector reaches it.
    auto got = direct.get<T>("get.raw");
    auto set = direct.set<T>("get.raw", T{});
    if constexpr (bytes) {
      EXPECT_TRUE(got) << error_of(got);
      EXPECT_TRUE(set) << error_of(set);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), SdkError::Kind::SchemaMismatch);
      EXPECT_EQ(got.error().expected_schema(), id);
      EXPECT_EQ(got.error().actual_schema(), kForeignSchema);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind(), SdkError::Kind::SchemaMismatch);
      EXPECT_EQ(set.error().expected_schema(), id);
    }

    // A virtual topic of the glove asked for with another type: the declared type first.
    if constexpr (!std::is_same_v<T, core::HandSkeleton>) {
      EXPECT_EQ(error_of(direct.subscribe<T>("hand_skeleton")),
                "Internal error: Type mismatch for 'hand_skeleton': expected HandSkeleton, got " + name);
    }
    // The global topic of the gloves, the same way.
    if constexpr (!std::is_same_v<T, core::FrameTransforms>) {
      EXPECT_EQ(error_of(subscribe_global<T>(SdkManager::global(), "tf")),
                "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got " + name);
    }
    EXPECT_EQ(error_of(subscribe_global<T>(SdkManager::global(), "hand_skeleton")),
              "Path not found: hand_skeleton");
  });
}

}  // namespace
}  // namespace ovix::sdk::testing
