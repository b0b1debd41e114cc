// The three opens over every schema id: the recordable ids reach their own type's typed open
// (its schema id or name in the typed open's refusal, or a source), every other id is refused
// with its id in upper-case hexadecimal, logged for the two subscription kinds only.

#include "recording/sources/open.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "client/typed/payload_codec.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/le_bytes.hpp"
#include "recording/sources/recordable.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/typed/typed_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace ovix::recording {
namespace {

using sdk::testing::FakeDevice;
using sdk::testing::FakeResource;

// This is 263, one of the ids the test below lists as not recordable. No recordable type can
// therefore match the foreign resources, and each typed open on them ends in a schema mismatch.
constexpr std::uint16_t kForeign = 0x0107;

class RecordingOpens : public ::testing::Test {
 protected:
  // The hub belongs to the whole process and both tests use the same serial number, so the device
  // is removed before the next fixture creates its own.
  ~RecordingOpens() override {
    sdk::SubscriptionHub::global()->unregister_device(device.serial_number());
  }

  sdk::testing::TestHome home;
  // One foreign resource for each direction, as subscribing and observing need different access,
  // and one joint resource whose schema does match, for the delivery test.
  FakeDevice glove{{{"sub/foreign", kForeign, client::kAccessSub},
                    {"pub/foreign", kForeign, client::kAccessPub},
                    {"sub/joints", 330, client::kAccessSub}},
                   true,
                   1,
                   "rec-glove",
                   "REC-GLOVE-1"};
  sdk::OvixDevice device = sdk::OvixDevice::create(glove.connection, false);
};

// The ids in this message are lower-case and padded to six characters with the prefix, so 330
// reads 0x014a; the recorder's own refusal writes 0x014A.
std::string mismatch(std::string_view path, std::uint16_t id) {
  return fmt::format(
      "SDK subscription error: Schema mismatch at '{}': expected {:#06x}, got {:#06x}", path, id,
      kForeign);
}

// Gives a success a text as well, so that an open which should have failed shows up as a readable
// difference instead of an access to a missing error.
std::string text_of(const Result<RecordingSourcePtr, RecorderError>& opened) {
  return opened ? "<source>" : opened.error().message();
}

TEST_F(RecordingOpens, EverySchemaIdOverTheThreeKinds) {
  std::map<std::uint16_t, std::string> names;
  // Walks the list of recordable types at compile time and notes each one's id and name. The sweep
  // below takes its expectations from this map.
  core::for_each_type(RecordableTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    names[core::schema_id_of<T>] = core::codec::le_bytes_type_name<T>();
  });
  ASSERT_EQ(names.size(), 138u);
  // 0x9001 has a JSON Schema text in the registry and is still not recordable; the two sets are
  // not the same.
  for (std::uint16_t excluded : {0, 263, 264, 265, 344, 345, 360, 0x9001}) {
    EXPECT_FALSE(names.contains(excluded)) << excluded;
  }

  test::LogCapture logs;
  std::size_t refused = 0;
  // The counter is wider than the id on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto id = static_cast<std::uint16_t>(i);
    const auto sub = open_recording_subscription(device, id, "sub/foreign");
    const auto global = open_global_recording_subscription(id, "tf");
    const auto pub = open_recording_published_observation(device, id, "pub/foreign");
    const auto name = names.find(id);
    if (name == names.end()) {
      ++refused;
      const std::string text = fmt::format("unsupported schema: 0x{:04X}", id);
      for (const auto* opened : {&sub, &global, &pub}) {
        // These are ASSERTs so that a broken refusal ends the sweep at its first id instead of
        // reporting tens of thousands of failures.
        ASSERT_FALSE(*opened);
        ASSERT_EQ(opened->error().kind(), RecorderError::Kind::UnsupportedSchema);
        ASSERT_EQ(opened->error().message(), text);
      }
      continue;
    }
    SCOPED_TRACE(name->second);
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().kind(), RecorderError::Kind::Sdk);
    EXPECT_EQ(text_of(sub), mismatch("sub/foreign", id));
    EXPECT_EQ(text_of(pub), mismatch("pub/foreign", id));
    if (id == core::schema_id_of<core::FrameTransforms>) {
      // The topic's own type passes the type check and meets the glove's missing hand side.
      EXPECT_EQ(text_of(global),
                "SDK subscription error: Dependency not met for virtual resource 'tf': missing "
                "'hand_side'");
    } else {
      // For any other type the global open stops at the type check, and the message names the
      // requested type. That shows each id was dispatched to its own type.
      EXPECT_EQ(text_of(global),
                "SDK subscription error: Internal error: Type mismatch for global 'tf': "
                "expected FrameTransforms, got " +
                    name->second);
    }
  }
  // 65536 - 138 = 65398 ids are refused, and the event counts below must equal this number.
  EXPECT_EQ(refused, 65536u - 138u);
  // One error event per refusal of each subscription kind, none for the published kind.
  std::size_t device_events = 0, global_events = 0, other = 0;
  for (const auto& line : logs.lines()) {
    // Skips lines from other targets, so only the dispatch's own events are counted.
    if (line.target != "ovix_recording::schema_dispatch") continue;
    if (line.message.starts_with("Unsupported schema ID for recording subscription schema_id=")) {
      ++device_events;
      EXPECT_EQ(line.level, base::log::Level::Error);
    } else if (line.message.starts_with(
                   "Unsupported schema ID for global recording subscription schema_id=")) {
      ++global_events;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(device_events, refused);
  EXPECT_EQ(global_events, refused);
  EXPECT_EQ(other, 0u);
  // The log gives the id in decimal, unlike the error text: 36865 is 0x9001.
  EXPECT_TRUE(logs.has("Unsupported schema ID for recording subscription schema_id=36865"));
  EXPECT_TRUE(logs.has("Unsupported schema ID for global recording subscription schema_id=13"));
}

TEST_F(RecordingOpens, ASubscriptionSourceDeliversItsDevicesMessages) {
  auto source = open_recording_subscription(device, 330, "sub/joints");
  ASSERT_TRUE(source) << source.error().message();
  core::JointStateFrame frame;
  frame.header.timestamp_us = 42;
  frame.num_joints = 0;
  {
    // The stream list is shared with the fake device, hence its mutex. The open must already have
    // created a stream, and the newest one is the source's. The block releases the lock before
    // recv() runs.
    std::lock_guard lock(glove.state->mutex);
    ASSERT_FALSE(glove.state->streams.empty());
    ASSERT_TRUE(glove.state->streams.back().send(
        sdk::testing::message_bytes(*client::encode_stream_payload(frame, 0))));
  }
  const auto got = test::run_task((*source)->recv());
  // Two layers are checked: the result can hold an error, and a successful one can hold an empty
  // optional, which means the source has ended.
  ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message());
  EXPECT_EQ((*got)->json, core::codec::to_json_text(frame));
  // The header's microseconds become nanoseconds: 42 * 1000 = 42000.
  EXPECT_EQ((*got)->source_timestamp_ns, 42000u);
}

}  // namespace
}  // namespace ovix::recording
