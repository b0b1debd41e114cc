// The device records that the SDK reads and writes in several forms, record by record: how
// object keys find their fields, the array form, the texts that name a record in errors, the
// refused raw form, the binary layouts and their failures, and the member orders of the JSON
// text and JSON value forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/codec/toml.hpp"
#include "core/compact/compact.hpp"
#include "core/documents/escalation.hpp"
#include "core/schema/types.hpp"

namespace ovix::core::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A success becomes "<ok>", so a text accepted by mistake shows up as a plain string mismatch
// instead of a read of an error that is not there.
std::string error_of(const base::json::JsonResult<NodeDiagnostics>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

// The record's fields are matched by whole name and exact case, so a longer or capitalised key
// cannot stand in for a field. The unknown keys carry a number and a list, which shows that values
// of either kind are skipped whole.
TEST(DeviceRecordForms, ObjectKeysMatchFieldNamesExactly) {
  const std::string rest = R"("ms_since_last_response":3,"request_total":4,"response_ok_total":5,)"
                           R"("timeout_total":6,"response_rate_pct":7,"request_per_sec":8)";
  // "onlinex" and "Online" name no field and are skipped with their values; "online" sets the
  // second field.
  auto r = from_json_text<NodeDiagnostics>(
      R"({"node_type":1,"onlinex":9,"Online":[1],"online":2,)" + rest + "}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->node_type, 1);
  EXPECT_EQ(r->online, 2);
  EXPECT_EQ(r->request_per_sec, 8);
  // With "onlinex" as the sole near match, the field stays unset. The gap is reported at the
  // closing brace: 27 characters of opening, 126 of rest, then the brace at column 154.
  EXPECT_EQ(
      error_of(from_json_text<NodeDiagnostics>(R"({"node_type":1,"onlinex":2,)" + rest + "}")),
      "missing field `online` at line 1 column 154");
  // Written back: one member per field, in declaration order.
  EXPECT_EQ(to_json_text(*r), R"({"node_type":1,"online":2,)" + rest + "}");
}

TEST(DeviceRecordForms, TheArrayFormHoldsTheFieldsInDeclarationOrder) {
  auto r = from_json_text<NodeDiagnostics>("[1, 2, 3, 4, 5, 6, 7, 8]");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      to_json_text(*r),
      R"({"node_type":1,"online":2,"ms_since_last_response":3,"request_total":4,)"
      R"("response_ok_total":5,"timeout_total":6,"response_rate_pct":7,"request_per_sec":8})");
  // One element too few is noticed at the closing bracket: seven digits, six two-character
  // separators and two brackets put it at column 21.
  EXPECT_EQ(
      error_of(from_json_text<NodeDiagnostics>("[1, 2, 3, 4, 5, 6, 7]")),
      "invalid length 7, expected struct NodeDiagnostics with 8 elements at line 1 column 21");
  // The array form also takes a record whose fields differ in type, here two numbers and a string.
  auto header = from_json_text<FrameHeader>(R"([1, 300, "palm"])");
  ASSERT_TRUE(header);
  EXPECT_EQ(to_json_text(*header), R"({"seq":1,"timestamp_us":300,"frame_id":"palm"})");
}

// Does the work of error_of for a record type chosen by the caller, starting from the text itself.
template <class T>
std::string kind_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(DeviceRecordForms, AValueOfAnotherJsonKindNamesTheRecord) {
  struct Case {
    std::string got;
    std::string name;
  };
  // A bare number is neither the object nor the array form, so each record has to refuse it with
  // its own name. The two types from the documents namespace are named without it.
  const Case cases[] = {
      {kind_error<NodeDiagnostics>("5"), "NodeDiagnostics"},
      {kind_error<HandJointAngles>("5"), "HandJointAngles"},
      {kind_error<BacklashDiagnostics>("5"), "BacklashDiagnostics"},
      {kind_error<FingertipInfoChunk>("5"), "FingertipInfoChunk"},
      {kind_error<Enc1CalibResultVec>("5"), "Enc1CalibResultVec"},
      {kind_error<MitParams>("5"), "MitParams"},
      {kind_error<ControlModeVec>("5"), "ControlModeVec"},
      {kind_error<FrameTransforms>("5"), "FrameTransforms"},
      {kind_error<HandCommunicationDiagnostics>("5"), "HandCommunicationDiagnostics"},
      {kind_error<ZoneMap>("5"), "ZoneMap"},
      {kind_error<ErrorLog>("5"), "ErrorLog"},
      {kind_error<documents::EscalationRecord>("5"), "EscalationRecord"},
      {kind_error<documents::SeenCode>("5"), "SeenCode"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got,
              "invalid type: integer `5`, expected struct " + c.name + " at line 1 column 1");
  }
  // Here the record itself is an object, so the error comes from the list field and names no
  // record. Column 11 is the 5.
  EXPECT_EQ(kind_error<MitParams>(R"({"joints":5})"),
            "invalid type: integer `5`, expected a sequence at line 1 column 11");
  // "fingers" holds exactly five records.
  EXPECT_EQ(kind_error<HandCommunicationDiagnostics>(R"({"fingers":[]})"),
            "invalid length 0, expected an array of length 5 at line 1 column 13");
}

// The refusal depends on the type alone: default values, one byte and no bytes give the same kind
// of text. The path in it holds the type's name twice, first in snake case as a module and then as
// written, so renaming a record changes these messages.
TEST(DeviceRecordForms, TheRawLittleEndianFormIsRefusedByFullTypePath) {
  EXPECT_EQ(le_bytes_encode(MitParams{}).error(),
            "ovix_core::schemas::generated::mit_params::MitParams does not support le_bytes "
            "serialization");
  EXPECT_EQ(le_bytes_decode<MitParams>(Bytes{0}).error(),
            "ovix_core::schemas::generated::mit_params::MitParams does not support le_bytes "
            "deserialization");
  EXPECT_EQ(le_bytes_encode(ControlModeVec{}).error(),
            "ovix_core::schemas::generated::control_mode_vec::ControlModeVec does not support "
            "le_bytes serialization");
  EXPECT_EQ(le_bytes_decode<ControlModeVec>(Bytes{0}).error(),
            "ovix_core::schemas::generated::control_mode_vec::ControlModeVec does not support "
            "le_bytes deserialization");
  EXPECT_EQ(le_bytes_decode<UpgradeCount>(Bytes{}).error(),
            "ovix_core::schemas::generated::upgrade_count::UpgradeCount does not support "
            "le_bytes deserialization");
  EXPECT_EQ(le_bytes_encode(FingertipConfigWrite{}).error(),
            "ovix_core::schemas::generated::fingertip_config_write::FingertipConfigWrite does "
            "not support le_bytes serialization");
}

// Turns a decode outcome into text, so that success and each failure can be compared as strings.
template <class T>
std::string decode_text(const Bytes& bytes) {
  auto r = compact_decode<T>(bytes);
  return r ? std::string("<ok>") : std::string(to_string(r.error()));
}

// Every proper prefix of a record's bytes ends inside a field.
template <class T>
void expect_every_prefix_ends_early(const T& value, const char* name) {
  // The loop starts at an empty buffer and stops one byte short of the full one, so a record of 12
  // bytes is tried at lengths 0 to 11.
  const Bytes bytes = compact_to_bytes(value);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(decode_text<T>(Bytes(bytes.begin(), bytes.begin() + n)),
              "Hit the end of buffer, expected more data")
        << name << " cut to " << n << " of " << bytes.size();
  }
  // The opposite case: a surplus byte after a complete record is ignored, not treated as an error.
  Bytes longer = bytes;
  longer.push_back(0xEE);
  EXPECT_EQ(decode_text<T>(longer), "<ok>") << name;
}

// Lists are filled before encoding so that cuts also fall between and inside their elements. An
// empty list would add just its count byte, and the element decoders would go untested.
TEST(DeviceRecordForms, EveryDecodedRecordFailsWhenItEndsEarly) {
  HandJointAngles angles;
  angles.header = {3, 4, "l_wrist"};
  angles.fingers.resize(5);
  MtbdPeriodFrame mtbd;
  mtbd.header = {1, 2, "hand"};
  mtbd.rise_code = 0x2102;
  HandJointCommand command{9, {0.5}, {}, {1.0, 2.0}};
  FingertipInfoChunk chunk;
  chunk.chunk = {1, 2, 3};
  Enc1CalibResultVec enc1;
  enc1.joints.resize(2);
  MitParams mit;
  mit.joints.resize(3);
  ControlModeVec modes;
  modes.joints = {1, 1, 2};
  FrameTransforms tf;
  tf.transforms.resize(1);
  ErrorLog log;
  log.entries.resize(2);
  ZoneMap zones;
  zones.mapping = {0, 1};
  expect_every_prefix_ends_early(NodeDiagnostics{}, "NodeDiagnostics");
  expect_every_prefix_ends_early(angles, "HandJointAngles");
  expect_every_prefix_ends_early(mtbd, "MtbdPeriodFrame");
  expect_every_prefix_ends_early(command, "HandJointCommand");
  expect_every_prefix_ends_early(BacklashDiagnostics{}, "BacklashDiagnostics");
  expect_every_prefix_ends_early(chunk, "FingertipInfoChunk");
  expect_every_prefix_ends_early(enc1, "Enc1CalibResultVec");
  expect_every_prefix_ends_early(FingertipSensorData{}, "FingertipSensorData");
  expect_every_prefix_ends_early(RealtimeStreamFrame{}, "RealtimeStreamFrame");
  expect_every_prefix_ends_early(RealtimeStreamEntry{}, "RealtimeStreamEntry");
  expect_every_prefix_ends_early(DiagImu{}, "DiagImu");
  expect_every_prefix_ends_early(DiagCode{}, "DiagCode");
  expect_every_prefix_ends_early(mit, "MitParams");
  expect_every_prefix_ends_early(modes, "ControlModeVec");
  expect_every_prefix_ends_early(tf, "FrameTransforms");
  expect_every_prefix_ends_early(HandCommunicationDiagnostics{}, "HandCommunicationDiagnostics");
  expect_every_prefix_ends_early(log, "ErrorLog");
  expect_every_prefix_ends_early(zones, "ZoneMap");
}

// Pins the bytes themselves, which a round trip cannot do: a change made alike in the encoder and
// the decoder would still pass there.
TEST(DeviceRecordForms, BinaryLayoutsByteForByte) {
  // 300 is 2 * 128 + 44, so it is written as 0xAC (44 with the continuation bit 0x80) and then
  // 0x02. The 0x04 is the length of the string, followed by its four characters.
  const Bytes palm = {0x01, 0xAC, 0x02, 0x04, 0x70, 0x61, 0x6C, 0x6D};
  EXPECT_EQ(compact_to_bytes(FrameHeader{1, 300, "palm"}), palm);
  JointCalibReq req;
  req.kind = 1;
  req.sid = 2;
  req.off = 300;
  req.len = 64;
  // 64 is below 128 and fits one byte, 0x40, while the offset 300 takes two. No padding or field
  // tags stand between them.
  EXPECT_EQ(compact_to_bytes(req), (Bytes{0x01, 0x02, 0xAC, 0x02, 0x40}));
  Enc2CalibResult enc2;
  enc2.enc2_range_deg = 1.5f;
  // The float 1.5 has the bits 0x3FC00000, lowest byte first at offsets 2 to 5. A one-byte zero
  // field follows it, and two come before.
  EXPECT_EQ(compact_to_bytes(enc2), (Bytes{0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x00}));
  // first_bin zigzagged; 16 f32 fields of 4 bytes and four one-byte varints: 68 bytes.
  BacklashConfig config;
  config.first_bin = -1;
  Bytes backlash = compact_to_bytes(config);
  EXPECT_EQ(backlash.size(), 68u);
  EXPECT_EQ(backlash.front(), 0x01);
  // Zigzag maps n to 2n when it is zero or positive and to -2n - 1 when negative, so 1 becomes 2
  // and the -1 above became 1. Small negative numbers thus stay short.
  config.first_bin = 1;
  EXPECT_EQ(compact_to_bytes(config).front(), 0x02);
  // The option's tag byte is always written.
  UpgradeStatusResponse status;
  status.state = UpgradeStateInner::Rebooting;
  EXPECT_EQ(compact_to_bytes(status), (Bytes{0x03, 0x00, 0x00}));
  // Setting the error code turns the tag from 0 to 1 and adds the value after it, so the record
  // grows by one byte.
  status.error_code = 7;
  EXPECT_EQ(compact_to_bytes(status), (Bytes{0x03, 0x00, 0x01, 0x07}));
  // A tag other than 0 or 1 is refused even though a byte follows that could be read as the value.
  EXPECT_EQ(decode_text<UpgradeStatusResponse>(Bytes{0x03, 0x00, 0x02, 0x07}),
            "Found an Option discriminant that wasn't 0 or 1");
  // The state byte is range checked: 7 is still accepted, 8 is refused. Adding a state moves this
  // limit.
  EXPECT_EQ(decode_text<UpgradeStatusResponse>(Bytes{0x07, 0x00, 0x00}), "<ok>");
  EXPECT_EQ(decode_text<UpgradeStatusResponse>(Bytes{0x08, 0x00, 0x00}),
            "The data does not form a value of the expected type");
  // Starts from a valid encoding and spoils one byte, so the failure can come from that byte
  // alone.
  Bytes snapshot = compact_to_bytes(DiagSnapshotEntry{});
  snapshot[2] = 2;  // `active`, after a u8 and a one-byte u16
  EXPECT_EQ(decode_text<DiagSnapshotEntry>(snapshot), "Found a bool that wasn't 0 or 1");
  // JointCommand: exactly three little-endian f32.
  JointCommand joint{1.0f, -2.0f, 0.5f};
  // The expected bytes are copied from memory, so they equal the little-endian layout on a
  // little-endian host.
  Bytes joint_bytes(12);
  std::memcpy(joint_bytes.data(), &joint.position, 4);
  std::memcpy(joint_bytes.data() + 4, &joint.velocity, 4);
  std::memcpy(joint_bytes.data() + 8, &joint.effort, 4);
  EXPECT_EQ(compact_to_bytes(joint), joint_bytes);
  // One byte less than the 12 needed. The encoder reports the shortage and does not return a
  // shortened record.
  Bytes eleven(11);
  EXPECT_EQ(compact_encode(joint, eleven).error(), CompactError::BufferFull);
  FingertipConfigWrite write;
  // 4090 elements and their two-byte count leave at most four of the 4096 bytes for the other
  // fields, which is not enough.
  write.payload.assign(4090, 0xAB);
  Bytes scratch(4096);
  EXPECT_EQ(compact_encode(write, scratch).error(), CompactError::BufferFull);
  // ControlModeVec without joints; five finger records without a count.
  EXPECT_EQ(compact_to_bytes(ControlModeVec{}), Bytes{0x00});
  EXPECT_EQ(to_json_text(ControlModeVec{}), R"({"joints":[]})");
  EXPECT_EQ(to_json_text(ControlModeVec{{1, 1, 2}}), R"({"joints":[1,1,2]})");
  const Bytes one_finger = compact_to_bytes(FingerCommunicationDiagnostics{});
  const Bytes five = compact_to_bytes(HandCommunicationDiagnostics{});
  // Equal to five times one record, which leaves no room for a count. Four whole records therefore
  // end on a record boundary and still fail, as the decoder expects a fifth.
  EXPECT_EQ(five.size(), 5 * one_finger.size());
  EXPECT_EQ(decode_text<HandCommunicationDiagnostics>(
                Bytes(five.begin(), five.begin() + 4 * one_finger.size())),
            "Hit the end of buffer, expected more data");
}

// Both forms hold the same members, but the value form orders them by name at each level, while
// the text form follows the struct. Callers that compare or hash such text must not mix the two.
TEST(DeviceRecordForms, JsonValueSortsMembersJsonTextKeepsDeclarationOrder) {
  UpgradeCount count;
  count.sboard_ok = 3;
  count.sboard_fail = 1;
  count.nodes.push_back({0, 7, 2, 0});
  EXPECT_EQ(
      base::json::to_compact(to_json_value(count)),
      R"({"nodes":[{"bus_id":0,"fail":0,"node_id":7,"ok":2}],"sboard_fail":1,"sboard_ok":3})");
  EXPECT_EQ(
      to_json_text(count),
      R"({"sboard_ok":3,"sboard_fail":1,"nodes":[{"bus_id":0,"node_id":7,"ok":2,"fail":0}]})");
}

// JSON has no NaN, so the writer puts null, and the reader refuses null for a float. A pose with a
// NaN can be written as JSON but not read back.
TEST(DeviceRecordForms, NonFiniteFloatsAndTheTomlRange) {
  EmfPose pose;
  pose.confidence = std::numeric_limits<float>::quiet_NaN();
  const std::string text = to_json_text(pose);
  EXPECT_EQ(
      text,
      R"({"pose":{"position":[0.0,0.0,0.0],"orientation":{"x":0.0,"y":0.0,"z":0.0,"w":0.0}},"confidence":null})");
  // Column 100 is the last letter of null, not its first.
  EXPECT_EQ(kind_error<EmfPose>(text), "invalid type: null, expected f32 at line 1 column 100");
  // The bit pattern of a NaN goes through the binary form unchanged.
  float odd_nan;
  // All exponent bits are set and the fraction is not zero, which makes this a NaN with a payload.
  // It is moved with memcpy to keep those bits, and the bits are compared because a NaN is unequal
  // even to itself.
  const std::uint32_t bits = 0x7FC01234;
  std::memcpy(&odd_nan, &bits, 4);
  pose.confidence = odd_nan;
  auto back = compact_decode<EmfPose>(compact_to_bytes(pose));
  ASSERT_TRUE(back);
  std::uint32_t back_bits = 0;
  std::memcpy(&back_bits, &back->confidence, 4);
  EXPECT_EQ(back_bits, bits);
  // u64 fields above the signed range have no TOML value.
  FingertipConfigReq req;
  // This is 2 to the power 63, one more than the largest signed 64-bit integer, which is the range
  // TOML integers have here. The value one lower, tried below, is accepted. The newline at the end
  // belongs to the error text.
  req.request_id = 9223372036854775808u;
  auto refused = to_toml_value(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "u64 value was too large\n");
  req.request_id = 9223372036854775807u;
  EXPECT_TRUE(to_toml_value(req));
}

}  // namespace
}  // namespace ovix::core::codec
