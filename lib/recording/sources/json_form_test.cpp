// The JSON form in which the sources record every message: the compact text of the message's
// type, floats at their own width.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/codec/json_write.hpp"
#include "core/schema/types.hpp"

namespace ovix::recording {
namespace {

using core::codec::to_json_text;

// The switch to exponents depends on the width. A double stays decimal at 0.00001 and 1e15 and
// changes at 1e-6 and 1e16; a float is still decimal at 0.000001 and 1e12 and changes at 1e13.
TEST(RecordedJsonForm, FloatsAreShortestAtTheirOwnWidthAndNotFiniteIsNull) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {kNaN, "null"},       {kInf, "null"},         {-kInf, "null"},
      {3.0, "3.0"},         {-0.0, "-0.0"},         {123.456, "123.456"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"},     {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},      {0.00000015, "1.5e-7"}, {2.5e300, "2.5e+300"},
      {0.1, "0.1"},
  };
  for (const auto& d : doubles) EXPECT_EQ(to_json_text(d.value), d.text) << d.text;
  const struct {
    float value;
    const char* text;
  } floats[] = {
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {0.1f, "0.1"},
      {0.000001f, "0.000001"},
      {1e13f, "1e+13"},
      {1e12f, "1000000000000.0"},
      {-0.0f, "-0.0"},
      {3.0f, "3.0"},
  };
  // 0.1f must print as 0.1. Widened to double first, it would come out as 0.10000000149011612.
  for (const auto& f : floats) EXPECT_EQ(to_json_text(f.value), f.text) << f.text;
  // Elements follow the scalar rules, so a NaN in a list becomes null and keeps its place.
  EXPECT_EQ(to_json_text(std::vector<double>{1.0, kNaN}), "[1.0,null]");
  EXPECT_EQ(to_json_text(std::vector<float>{0.1f}), "[0.1]");
}

TEST(RecordedJsonForm, PlainValuesTextsListsAndStructures) {
  EXPECT_EQ(to_json_text(true), "true");
  EXPECT_EQ(to_json_text(std::int8_t{-5}), "-5");
  EXPECT_EQ(to_json_text(std::uint8_t{255}), "255");
  // The largest 64-bit value; a detour through double would lose its last digits.
  EXPECT_EQ(to_json_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  // Quote, backslash and control characters are escaped, while the slash, 0x7f and the UTF-8 bytes
  // pass through unchanged.
  EXPECT_EQ(to_json_text(std::string("q\"b\\t\t\x01/\x7f\xc3\xa9")),
            "\"q\\\"b\\\\t\\t\\u0001/\x7f\xc3\xa9\"");
  EXPECT_EQ(to_json_text(std::string("\b\f\n\r\x1f")), R"("\b\f\n\r\u001f")");
  EXPECT_EQ(to_json_text(std::vector<std::uint8_t>{}), "[]");
  EXPECT_EQ(to_json_text(std::vector<std::uint8_t>{1, 2, 255}), "[1,2,255]");
  core::JointStateFrame frame;
  frame.header.seq = 7;
  frame.header.timestamp_us = 1;
  frame.header.frame_id = "hand";
  frame.num_joints = 1;
  // Velocity and effort are never set, yet they appear below as 0.0: default values are written,
  // not left out. Members follow the structure's order and are not sorted by name.
  frame.joints.push_back({});
  frame.joints[0].nid = 2;
  frame.joints[0].position = 0.5f;
  EXPECT_EQ(to_json_text(frame),
            R"({"header":{"seq":7,"timestamp_us":1,"frame_id":"hand"},"num_joints":1,)"
            R"("joints":[{"nid":2,"position":0.5,"velocity":0.0,"effort":0.0}]})");
}

}  // namespace
}  // namespace ovix::recording
