/*
 * Drives HandSession and RealtimeController over a fake transport, with a fake reader playing the
 * hand. The fixture owns the transport, a device on top of it and a table of object values. A
 * typical test fills the table, calls start() and builds a session on the shared device, then
 * checks results, error texts and the recorded requests or frames. The later tests cover the
 * lifetime rules between session, controller handle and link, including a close during a send.
 */
#include "hand/hand/session.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "hand/device/fake_transport.hpp"
#include "support/wait.hpp"

namespace ovix::hand {
namespace {

using namespace std::chrono_literals;
using testing::FakeHandReader;
using testing::FakeTransport;

const std::string kClosed = "hand session is closed (device was disconnected)";

// A hand that answers reads from a table of object values (refusing unknown objects, so a
// test never waits for a deadline) and confirms every write.
struct SessionTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<HandDevice> device = std::make_shared<HandDevice>(transport);
  std::map<SdoKey, SdoValue> objects;
  std::mutex objects_mutex;
  // Declared last so that it is destroyed first: its handler uses objects and objects_mutex
  // through this.
  std::shared_ptr<FakeHandReader> reader;

  void start(bool refuse_writes = false) {
    reader = FakeHandReader::start(
        *device, [this, refuse_writes](const SdoRequest& r) -> std::optional<SdoValue> {
          // A write is confirmed by echoing its value; none stands for a refusal, which the
          // session reports like a missing reply.
          if (r.write) return refuse_writes ? SdoValue::none() : *r.write;
          std::lock_guard lock(objects_mutex);
          auto it = objects.find(r.address.key());
          return it == objects.end() ? SdoValue::none() : it->second;
        });
  }
  void set(SdoKey key, SdoValue value) {
    std::lock_guard lock(objects_mutex);
    objects[key] = value;
  }
};

TEST(JointObjects, AddressesAreFingerMajor) {
  auto addresses = joint_object_addresses({0x0040, 0, SdoDataType::U16});
  ASSERT_EQ(addresses.size(), 20u);
  // Each index is the base plus 0x2000, 0x800 per finger and 0x100 per joint: finger 2, joint 1
  // gives 0x3140.
  const std::vector<std::uint16_t> expected{0x2040, 0x2140, 0x2240, 0x2340, 0x2840, 0x2940, 0x2A40,
                                            0x2B40, 0x3040, 0x3140, 0x3240, 0x3340, 0x3840, 0x3940,
                                            0x3A40, 0x3B40, 0x4040, 0x4140, 0x4240, 0x4340};
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(addresses[i].index, expected[i]) << i;
    EXPECT_EQ(addresses[i].sub_index, 0);
    EXPECT_EQ(addresses[i].data_type, SdoDataType::U16);
  }
}

// Two answers are wider than the type asked for, which shows that the session cuts the raw value
// to size: the 64-bit firmware answer loses its upper half.
TEST_F(SessionTest, ReadsSingleObjects) {
  start();
  set({0x5090, 0}, SdoValue::u16(0x0101));  // only the low 8 bits count
  set({0x4001, 1}, SdoValue::u64(0xFFFFFFFF'7E000406ull));
  set({0x520A, 9}, SdoValue::u32(std::bit_cast<std::uint32_t>(36.5f)));
  set({0x520A, 10}, SdoValue::u32(std::bit_cast<std::uint32_t>(24.25f)));
  HandSession session(device, true);
  EXPECT_EQ(session.read_handedness().value(), 1);
  EXPECT_EQ(session.read_firmware_version().value(), 0x7E000406u);
  EXPECT_EQ(session.read_temperature().value(), 36.5f);
  EXPECT_EQ(session.read_input_voltage().value(), 24.25f);
  const auto answered = reader->answered();
  ASSERT_EQ(answered.size(), 4u);
  EXPECT_EQ(answered[0].address, (SdoAddress{0x5090, 0, SdoDataType::U8}));
  EXPECT_EQ(answered[1].address, (SdoAddress{0x4001, 1, SdoDataType::U32}));
  EXPECT_EQ(answered[2].address, (SdoAddress{0x520A, 9, SdoDataType::F32}));
  EXPECT_EQ(answered[3].address, (SdoAddress{0x520A, 10, SdoDataType::F32}));
}

TEST_F(SessionTest, ProductSerialForms) {
  start();
  HandSession session(device, true);
  auto word = [](const char* four) {
    std::uint32_t w = 0;
    // Starts at the last character so that the first ends up in the low byte: "A1B2" gives
    // 0x32423141. The cast to unsigned stops a char such as 0xFF from sign-extending over the
    // bytes above it.
    for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<std::uint8_t>(four[i]);
    return SdoValue::u32(w);
  };
  struct Case {
    std::vector<const char*> words;
    std::string text;
  };
  const char zero[4] = {0, 0, 0, 0};
  // The cases cover a cut inside a word, serials of '0' characters, text after a zero byte, a full
  // 24-character serial and a byte that is not UTF-8. The last literal is split so that the hex
  // escape for 0xFF does not swallow the B.
  std::vector<Case> cases{
      {{"A1B2", "C3\0\0", zero, zero, zero, zero}, "A1B2C3"},
      {{"0000", "0000", "0000", "0000", "0000", "0000"}, ""},
      {{"00\0\0", "XXXX", zero, zero, zero, zero}, ""},
      {{zero, "ABCD", zero, zero, zero, zero}, ""},
      {{"ABCD", "EFGH", "IJKL", "MNOP", "QRST", "UVWX"}, "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {{"A\xFF"
        "B\0",
        zero, zero, zero, zero, zero},
       "A\xEF\xBF\xBD"
       "B"},
  };
  for (const Case& c : cases) {
    // Overwrites all six words, so no case sees what an earlier one left in the table.
    for (int sub = 1; sub <= 6; ++sub)
      set({0x5202, static_cast<std::uint8_t>(sub)}, word(c.words[sub - 1]));
    auto sn = session.read_product_sn();
    ASSERT_TRUE(sn) << to_string(sn.error());
    EXPECT_EQ(*sn, c.text);
  }
}

TEST_F(SessionTest, RefusedObjectReadsAsTimeOut) {
  start();  // 0x5090 is not in the table: refused
  HandSession session(device, true);
  // The 1000ms is the configured limit, not time spent: the refusal ends the read early.
  EXPECT_EQ(to_string(session.read_handedness().error()), "operation timed out after 1000ms");
}

TEST_F(SessionTest, ObjectInFlightIsAnInternalError) {
  // No start() here, so the first read stays pending and keeps its object key occupied.
  HandSession session(device, true);
  // A read of the handedness object is already pending (no reader answers it).
  std::thread pending([&] {
    (void)device->read_objects(std::vector<SdoAddress>{{0x5090, 0, SdoDataType::U8}}, 10s);
  });
  // Without this wait the session's read could come first and would then run into its own
  // time-out. An ASSERT would return with a joinable thread, which ends the process.
  EXPECT_TRUE(test::wait_until([&] { return !device->reader_side().demux().pending().empty(); }));
  EXPECT_EQ(to_string(session.read_handedness().error()),
            "internal driver error: SDO object 0x5090.0 already has an operation in flight");
  // Ends the pending read, so that the join need not wait out its 10 seconds.
  device->close_device();
  pending.join();
}

TEST_F(SessionTest, EnableAndDisableWriteTheJointObjects) {
  start();
  HandSession session(device, true);
  for (bool enabled : {false, true}) {
    // The log grows over both rounds; entries from this position on belong to the current one.
    const std::size_t before = reader->answered().size();
    ASSERT_TRUE(session.set_joints_enabled(enabled));
    const auto answered = reader->answered();
    ASSERT_EQ(answered.size(), before + 20);
    std::set<std::uint16_t> indices;
    for (std::size_t i = before; i < answered.size(); ++i) {
      EXPECT_EQ(answered[i].address.sub_index, 0);
      EXPECT_EQ(answered[i].address.data_type, SdoDataType::U16);
      EXPECT_EQ(answered[i].write, SdoValue::u16(enabled ? 1 : 5));
      indices.insert(answered[i].address.index);
    }
    std::set<std::uint16_t> expected;
    for (const SdoAddress& a : joint_object_addresses({0x0040, 0, SdoDataType::U16}))
      expected.insert(a.index);
    // Twenty answers whose indices form this set of 20 mean that each joint was written once; the
    // order is left open.
    EXPECT_EQ(indices, expected);
  }
}

TEST_F(SessionTest, AttachWritesTheRateAndRefusesASecondController) {
  start();
  HandSession session(device, true);
  auto controller = session.attach_realtime_controller(500.0);
  ASSERT_TRUE(controller) << to_string(controller.error());
  const auto answered = reader->answered();
  ASSERT_EQ(answered.size(), 20u);
  std::set<std::uint16_t> indices;
  for (const SdoRequest& r : answered) {
    EXPECT_EQ(r.address.sub_index, 0x13);
    EXPECT_EQ(r.address.data_type, SdoDataType::F32);
    // 500.0f has the bit pattern 0x43FA0000; it travels tagged as a 32-bit integer although the
    // address says F32.
    EXPECT_EQ(r.write, SdoValue::u32(0x43FA0000));
    indices.insert(r.address.index);
  }
  // Finger 0 joint 0, finger 1 joint 0 and finger 4 joint 3, from base 0x0005.
  EXPECT_TRUE(indices.contains(0x2005));
  EXPECT_TRUE(indices.contains(0x2805));
  EXPECT_TRUE(indices.contains(0x4305));
  EXPECT_EQ(indices.size(), 20u);

  // Refused because the session's slot is taken, whether or not the caller still holds the first
  // handle.
  auto second = session.attach_realtime_controller(500.0);
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()),
            "invalid argument: a realtime controller is already attached");
}

TEST_F(SessionTest, AttachNeedsThePositionFilter) {
  start();
  HandSession session(device, false);
  EXPECT_EQ(to_string(session.attach_realtime_controller(500.0).error()),
            "feature unsupported by current firmware or platform: realtime controller requires "
            "joint firmware >= 6.4.0J (firmware position filter)");
  // The firmware check comes before the writes, so the hand got no request.
  EXPECT_TRUE(reader->answered().empty());
}

TEST_F(SessionTest, UnansweredWritesReportTheirOwnTimeOut) {
  // Refused objects end like silent ones, without waiting for the deadline.
  start(/*refuse_writes=*/true);
  HandSession session(device, true);
  EXPECT_EQ(to_string(session.attach_realtime_controller(100.0).error()),
            "operation timed out after 2000ms");
  EXPECT_EQ(to_string(session.set_joints_enabled(true).error()),
            "operation timed out after 1000ms");
  // Nothing was attached: positions go the direct way.
  ASSERT_TRUE(session.set_joint_positions({}));
  ASSERT_TRUE(session.close_session());
}

TEST_F(SessionTest, AttachOnAFailedLinkIsUsbIo) {
  start();
  HandSession session(device, true);
  // The session still has its link pointer, so the error comes from the closed device and is
  // UsbIo, not SessionClosed.
  device->close_device();  // e.g. the driver saw the hand go away
  EXPECT_EQ(to_string(session.attach_realtime_controller(100.0).error()),
            "USB I/O error: device disconnected");
}

TEST_F(SessionTest, PositionsGoDirectlyOrThroughTheController) {
  start();
  HandSession session(device, true);
  JointAngles angles{};
  // Joint 0 of finger 0 keeps its sign and joint 0 of finger 2 is negated, so both cases pass
  // through all three sends.
  angles[0][0] = 1.0;
  angles[2][0] = 1.0;
  ASSERT_TRUE(session.set_joint_positions(angles));
  auto controller = session.attach_realtime_controller(250.0);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(session.set_joint_positions(angles));
  ASSERT_TRUE((*controller)->set_positions(angles));
  const auto writes = transport->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], writes[1]);
  EXPECT_EQ(writes[0], writes[2]);
  // 8 header bytes and 86 payload bytes, padded to six 16-byte blocks. The mode is payload byte 1,
  // hence frame byte 9 below.
  EXPECT_EQ(writes[0].size(), 96u);
  EXPECT_EQ(writes[0][9], kPositionMode);
}

TEST_F(SessionTest, FailedPositionWriteIsUsbIo) {
  start();
  HandSession session(device, true);
  transport->fail_next_write(HandTransportError::io("babble"));
  EXPECT_EQ(to_string(session.set_joint_positions({}).error()),
            "USB I/O error: transport I/O error: babble");
  // The read did not cause this error: the link keeps the earlier failure and reports it to later
  // operations.
  EXPECT_EQ(to_string(session.read_handedness().error()),
            "USB I/O error: transport I/O error: babble");
}

TEST_F(SessionTest, CloseIsRefusedWhileTheControllerIsHeld) {
  start();
  HandSession session(device, true);
  auto controller = session.attach_realtime_controller(500.0);
  ASSERT_TRUE(controller);
  auto refused = session.close_session();
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "cannot close hand session while a realtime controller is still alive");
  EXPECT_FALSE(device->reader_side().stop_requested());  // still open
  set({0x5090, 0}, SdoValue::u8(0));
  EXPECT_TRUE(session.read_handedness());

  // Detaching ends the claim of the caller's handle, so the close goes through although the
  // controller is still held.
  ASSERT_TRUE(session.detach_realtime_controller());
  ASSERT_TRUE(session.close_session());
  EXPECT_TRUE(device->reader_side().stop_requested());
  // The detached controller still holds the closed link.
  EXPECT_EQ(to_string((*controller)->set_positions({}).error()),
            "USB I/O error: device disconnected");
  ASSERT_TRUE(session.close_session());
}

TEST_F(SessionTest, ASendInFlightThroughTheControllerDoesNotHoldOffAClose) {
  start();
  HandSession session(device, true);
  ASSERT_TRUE(session.attach_realtime_controller(500.0));  // the caller let go at once
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool in_write = false;
  bool release = false;
  // Parks the sender inside the transport write. wait_for releases the mutex while it waits, so
  // the test body can lock it, and the 2 s limit keeps a failing test from hanging.
  transport->set_on_write([&](const std::vector<std::uint8_t>&) {
    std::unique_lock lock(gate_mutex);
    in_write = true;
    gate.notify_all();
    gate.wait_for(lock, 2s, [&] { return release; });
  });
  std::thread sender([&] { (void)session.set_joint_positions({}); });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, 2s, [&] { return in_write; }));
  }
  // The send holds a copy of the controller; only the caller's handle may refuse the close.
  auto closed = session.close_session();
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  sender.join();
  // The callback refers to locals of this test and must be gone before they are.
  transport->set_on_write({});
  // Checked after the join, since a failed ASSERT leaves the function and would destroy a joinable
  // thread.
  ASSERT_TRUE(closed) << to_string(closed.error());
}

TEST_F(SessionTest, CloseReleasesAnUnheldController) {
  start();
  HandSession session(device, true);
  ASSERT_TRUE(session.attach_realtime_controller(500.0));  // the result is dropped at once
  // No detach is needed: with the handle expired, the close empties the controller slot itself.
  ASSERT_TRUE(session.close_session());
}

TEST_F(SessionTest, EveryOperationFailsOnceClosed) {
  start();
  HandSession session(device, true);
  ASSERT_TRUE(session.close_session());
  EXPECT_EQ(to_string(session.read_handedness().error()), kClosed);
  EXPECT_EQ(to_string(session.read_firmware_version().error()), kClosed);
  EXPECT_EQ(to_string(session.read_temperature().error()), kClosed);
  EXPECT_EQ(to_string(session.read_input_voltage().error()), kClosed);
  EXPECT_EQ(to_string(session.read_product_sn().error()), kClosed);
  EXPECT_EQ(to_string(session.set_joints_enabled(true).error()), kClosed);
  EXPECT_EQ(to_string(session.set_joint_positions({}).error()), kClosed);
  EXPECT_EQ(to_string(session.attach_realtime_controller(1.0).error()), kClosed);
  // Detaching needs no link and so still succeeds.
  EXPECT_TRUE(session.detach_realtime_controller());
}

TEST(OpenDevices, DriversAreNotInThisBuild) {
  auto hand = open_hand(std::nullopt);
  ASSERT_FALSE(hand);
  EXPECT_EQ(hand.error().kind, HandDriverError::Kind::Unsupported);
  EXPECT_EQ(to_string(hand.error()),
            "feature unsupported by current firmware or platform: OvixHand USB driver is not "
            "included in this build");
  EXPECT_EQ(to_string(open_hand("HX1-000123").error()), to_string(hand.error()));
  auto glove = open_tactile();
  ASSERT_FALSE(glove);
  EXPECT_EQ(glove.error().kind, HandDriverError::Kind::Unsupported);
  EXPECT_EQ(to_string(glove.error()),
            "feature unsupported by current firmware or platform: tactile glove CDC driver is not "
            "included in this build");
}

}  // namespace
}  // namespace ovix::hand
