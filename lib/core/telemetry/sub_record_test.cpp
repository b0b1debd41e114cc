#include "core/telemetry/sub_record.hpp"

#include <gtest/gtest.h>

namespace ovix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sample_record() {
  return Bytes{
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,              // ts_ms
      0x07,                                                        // node_id
      0xAA, 0xBB, 0xCC,                                            // padding, ignored
      0x10, 0x0E, 0x00, 0x00,                                      // active_min 3600
      0x01, 0x00,                                                  // event_id FaultEdge
      0x02,                                                        // seq
      0x01,                                                        // flags: continues
      0x00, 0x01, 0x3C, 0,    0,    0,    0,    0,    0, 0, 0, 0,  // payload
  };
}

TEST(SubRecord, ReadsTheFixedOffsets) {
  auto record = sub_record_from_bytes(sample_record());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ts_ms, 0x1122334455667788u);
  EXPECT_EQ(record->node_id, 7);
  EXPECT_EQ(record->active_min, 3600u);
  EXPECT_EQ(record->event_id, kFaultEdgeEventId);
  EXPECT_EQ(record->seq, 2);
  EXPECT_EQ(record->flags & kSubRecordContinues, kSubRecordContinues);
  EXPECT_EQ(record->payload[1], 0x01);
  EXPECT_EQ(record->payload[2], 0x3C);
}

TEST(SubRecord, PaddingIsIgnoredAndWrittenAsZero) {
  Bytes other = sample_record();
  other[9] = other[10] = other[11] = 0;
  auto a = sub_record_from_bytes(sample_record());
  auto b = sub_record_from_bytes(other);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sub_record_to_bytes(*a), sub_record_to_bytes(*b));
  const auto bytes = sub_record_to_bytes(*a);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), other);
}

TEST(SubRecord, NeedsThirtyTwoBytes) {
  Bytes bytes = sample_record();
  EXPECT_FALSE(sub_record_from_bytes(std::span(bytes).first(31)));
  bytes.push_back(0xFF);
  auto record = sub_record_from_bytes(bytes);  // 33 bytes: the first 32
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload[11], 0);
}

TEST(SubRecord, BlocksAreWholeMultiplesOf32) {
  Bytes block = sample_record();
  Bytes second = sample_record();
  second[8] = 9;
  block.insert(block.end(), second.begin(), second.end());
  auto records = decode_sub_records(block);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].node_id, 7);
  EXPECT_EQ((*records)[1].node_id, 9);

  for (std::size_t size : {0u, 33u, 40u, 65u}) {
    Bytes bytes(size, 0);
    EXPECT_FALSE(decode_sub_records(bytes)) << size;
  }
}

Bytes payload(std::initializer_list<std::uint8_t> head) {
  Bytes bytes(head);
  bytes.resize(12, 0);
  return bytes;
}

TEST(TelemetryEvent, DecodesFaultEdges) {
  auto cleared_none = decode_telemetry_event(0x0001, payload({0x05, 0x00}));
  ASSERT_TRUE(cleared_none);
  const auto& edge = std::get<FaultEdge>(*cleared_none);
  EXPECT_EQ(edge.error_code, 5);
  EXPECT_EQ(edge.healthy_sec, std::nullopt);

  auto rising = decode_telemetry_event(0x0001, payload({0x00, 0x01, 0x3C}));
  ASSERT_TRUE(rising);
  EXPECT_EQ(std::get<FaultEdge>(*rising).error_code, 0);
  EXPECT_EQ(std::get<FaultEdge>(*rising).healthy_sec, 60u);
}

TEST(TelemetryEvent, RejectsBadFaultEdges) {
  EXPECT_FALSE(decode_telemetry_event(0x0001, payload({0x05, 0x02})));        // presence byte 2
  EXPECT_FALSE(decode_telemetry_event(0x0001, payload({0xFF, 0xFF, 0x04})));  // above u16
  EXPECT_FALSE(decode_telemetry_event(0x0001, Bytes{0x05}));                  // out of bytes
  EXPECT_FALSE(decode_telemetry_event(0x0001, Bytes{0x05, 0x01, 0x80}));
  // A fifth varint byte above 15 overflows the u32.
  EXPECT_FALSE(decode_telemetry_event(0x0001, payload({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10})));
  EXPECT_TRUE(decode_telemetry_event(0x0001, payload({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})));
}

TEST(TelemetryEvent, DecodesSoftLimitHits) {
  auto hit =
      decode_telemetry_event(0x0002, payload({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::get<SoftLimitHit>(*hit).iq_a, 1.0f);
  EXPECT_EQ(std::get<SoftLimitHit>(*hit).speed_rad_s, -2.0f);
  EXPECT_FALSE(decode_telemetry_event(0x0002, Bytes{0x00, 0x00, 0x80, 0x3F, 0x00}));
}

TEST(TelemetryEvent, OtherEventIdsYieldNothing) {
  EXPECT_FALSE(decode_telemetry_event(0x0003, payload({0x05, 0x00})));
  EXPECT_FALSE(decode_telemetry_event(0x0000, payload({})));
}

}  // namespace
}  // namespace ovix::core
