// Every member of the typed instance set through the typed routines: each instance uses its
// own type's decoder, schema id and name, and the byte vector's exceptions hold exactly where
// they belong. Compiled in shards (each compilation takes its share of the type table).

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "client/typed/instance_set.hpp"
#include "client/typed/payload_codec.hpp"
#include "core/codec/encoded_payload.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/schema/shard.hpp"
#include "sdk/typed/sub_wait.hpp"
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

template <class T>
const Result<T, SdkError>* received(const SubWaitEvent<T>& event) {
  const auto* r = std::get_if<SubWaitReceived<T>>(&event);
  return r ? &r->value : nullptr;
}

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

}  // namespace
}  // namespace ovix::sdk::testing
