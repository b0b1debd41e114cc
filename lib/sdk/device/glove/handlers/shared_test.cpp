/*
 * Tests the hand-side helpers and the tactile checks through their return values and the exact log
 * lines they write. Parameter inputs are built in both accepted forms, compact bytes and TOML
 * text, and run through all the frame helpers. The tactile tests feed sequences of frames, since
 * what is logged depends on the verdict before. That memory outlives a single test, so the tactile
 * tests use different serials; a reused one could swallow an expected error line.
 */
#include "sdk/device/glove/handlers/shared.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"

namespace ovix::sdk::glove {
namespace {

using client::testing::LogCapture;

// Builds parameters with `hand_side` as their only key; empty bytes still create the key, which
// differs from an absent one.
VirtualHandlerParams with_side(std::vector<std::uint8_t> bytes) {
  VirtualHandlerParams params;
  params["hand_side"] = std::move(bytes);
  return params;
}

// Copies the characters without any encoding, which is how an SDK parameter's TOML text arrives.
// The quotes of a TOML string must be part of the argument.
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Each row goes through all four helpers. The rows cover both decodings, both ways to be missing,
// a decoded text that is no known side, and three ways for decoding to fail.
TEST(GloveHandSide, EveryFormOfTheParameterInput) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> bytes;  // none: the key is absent
    HandSide side;
    std::string_view emf;
    std::string_view wrist;
    std::string_view palm;
    std::string warning;  // of hand_side_from_dep_params; empty: none
  };
  const std::string fallback = ", defaulting to Left / \"hand_emf_tx\"";
  // In the fallback rows the three frames differ in kind: the EMF and palm names lose their side
  // prefix while the wrist stays "l_wrist". The "device number" row fails in both readings and so
  // reports the compact decoder's error; "sdk parameter number" is valid TOML and reports the type
  // instead.
  const Case cases[] = {
      {"device text right", core::compact_to_bytes(std::string("right")), HandSide::Right,
       "r_hand_emf_tx", "r_wrist", "r_palm_imu_link", ""},
      {"device text left", core::compact_to_bytes(std::string("left")), HandSide::Left,
       "l_hand_emf_tx", "l_wrist", "l_palm_imu_link", ""},
      {"sdk parameter text", text_bytes("\"right\""), HandSide::Right, "r_hand_emf_tx", "r_wrist",
       "r_palm_imu_link", ""},
      {"missing", std::nullopt, HandSide::Left, "hand_emf_tx", "l_wrist", "palm_imu_link",
       "hand_side not available in dep_params" + fallback},
      {"not stored", std::vector<std::uint8_t>{}, HandSide::Left, "hand_emf_tx", "l_wrist",
       "palm_imu_link", "hand_side not available in dep_params" + fallback},
      {"capitalised", core::compact_to_bytes(std::string("Right")), HandSide::Left, "hand_emf_tx",
       "l_wrist", "palm_imu_link", "Unknown hand_side value \"Right\"" + fallback},
      {"device number", core::compact_to_bytes(std::uint16_t{1}), HandSide::Left, "hand_emf_tx",
       "l_wrist", "palm_imu_link",
       "Failed to deserialize hand_side: Hit the end of buffer, expected more data" + fallback},
      {"sdk parameter number", text_bytes("1"), HandSide::Left, "hand_emf_tx", "l_wrist",
       "palm_imu_link",
       "Failed to deserialize hand_side: expected a string, found an integer" + fallback},
      {"two values", text_bytes("\"left\"\nother = 1"), HandSide::Left, "hand_emf_tx", "l_wrist",
       "palm_imu_link", "Failed to deserialize hand_side: not a single value" + fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent optional gives an empty parameter map, while an empty vector gives a key without
    // bytes. Both have to end in the same warning.
    VirtualHandlerParams params = c.bytes ? with_side(*c.bytes) : VirtualHandlerParams{};
    // A new capture for each row keeps the warnings of earlier rows out of the comparison.
    LogCapture logs;
    HandSideFrames frames = hand_side_from_dep_params(params);
    EXPECT_EQ(frames.side, c.side);
    EXPECT_EQ(frames.emf_tx_frame, c.emf);
    if (c.warning.empty()) {
      EXPECT_TRUE(logs.lines().empty()) << logs.all();
    } else {
      // Compares the whole list, so a second warning would fail as well. It has to come before the
      // three calls below, which log fallback warnings of their own into the same capture.
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.warning});
    }
    EXPECT_EQ(emf_tx_frame(params), c.emf);
    EXPECT_EQ(tf_wrist_frame(params), c.wrist);
    EXPECT_EQ(palm_imu_frame(params), c.palm);
  }
}

// The expected list follows the call order. It covers all three warnings of the tf helper, then
// one each of the other two, whose texts lack the "tf handler:" prefix.
TEST(GloveHandSide, FallbackWarningsOfTheFrameHelpers) {
  LogCapture logs;
  tf_wrist_frame({});
  tf_wrist_frame(with_side(core::compact_to_bytes(std::string("Right"))));
  tf_wrist_frame(with_side(text_bytes("1")));
  emf_tx_frame({});
  palm_imu_frame(with_side(core::compact_to_bytes(std::string("up"))));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "tf handler: hand_side not available, falling back to \"l_wrist\"",
                "tf handler: unknown hand_side \"Right\", falling back to \"l_wrist\"",
                "tf handler: failed to deserialize hand_side: expected a string, found an integer, "
                "falling back to \"l_wrist\"",
                "hand_side not available, falling back to \"hand_emf_tx\"",
                "Unknown hand_side value \"up\", falling back to \"palm_imu_link\"",
            }));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.target, kSharedTarget);
}

// Walks one device through changes of verdict. A refused frame is logged when the previous frame
// had another verdict: after 744, or when 768 and 700 alternate. A repeat is refused silently, and
// a passing frame logs nothing.
TEST(GloveTactileChecks, FrameVerdictLoggedOncePerChange) {
  const std::string legacy =
      "tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). "
      "sn=SN-LEN topic=tactile schema_id=0x0100 actual=768 — rejecting (not "
      "derived/rendered/recorded as new contract)";
  const std::string corrupt =
      "tactile_len_mismatch: corrupt/unsupported tactile length. sn=SN-LEN topic=tactile "
      "schema_id=0x0100 actual=700 expected=744 — rejecting";
  struct Step {
    std::size_t length;
    bool passes;
    std::vector<std::string> logged;
  };
  const Step steps[] = {
      {768, false, {legacy}},  {768, false, {}}, {744, true, {}},        {768, false, {legacy}},
      {700, false, {corrupt}}, {700, false, {}}, {768, false, {legacy}}, {744, true, {}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // The capture starts empty at every step, but the device's verdict carries over, so the order
    // of the steps matters.
    LogCapture logs;
    // The schema id 256 appears as 0x0100 in the expected texts.
    EXPECT_EQ(check_tactile_len("tactile", 256, steps[i].length, "SN-LEN"), steps[i].passes);
    EXPECT_EQ(logs.messages(), steps[i].logged);
  }
  // Another device has its own memory.
  LogCapture logs;
  // This length was refused for the first serial too, yet it is logged here because no verdict of
  // this serial came before.
  EXPECT_FALSE(check_tactile_len("tactile", 256, 768, "SN-OTHER"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(GloveTactileChecks, ZoneShapes) {
  // Only the list lengths matter to the check, so the values stay default. `sizes` must hold six
  // entries, palm to pinky.
  auto zones = [](std::vector<std::size_t> sizes) {
    core::TactileZones z;
    z.palm.resize(sizes[0]);
    z.thumb.resize(sizes[1]);
    z.index.resize(sizes[2]);
    z.middle.resize(sizes[3]);
    z.ring.resize(sizes[4]);
    z.pinky.resize(sizes[5]);
    return z;
  };
  LogCapture logs;
  EXPECT_TRUE(check_tactile_zones_shape(zones({308, 50, 45, 60, 54, 55}), "SN-Z"));
  EXPECT_FALSE(check_tactile_zones_shape(zones({308, 60, 54, 60, 54, 55}), "SN-Z"));
  // The same legacy shape again is still refused but adds no line, which is why three refusals
  // leave two messages below.
  EXPECT_FALSE(check_tactile_zones_shape(zones({308, 60, 54, 60, 54, 55}), "SN-Z"));
  // Moving from the legacy shape to an unknown one is a change of verdict, so it is logged
  // although the frame before was refused as well.
  EXPECT_FALSE(check_tactile_zones_shape(zones({1, 2, 3, 4, 5, 6}), "SN-Z"));
  // The flat-frame verdict of the same device is kept apart.
  EXPECT_TRUE(check_tactile_len("tactile", 256, 744, "SN-Z"));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "tactile_len_mismatch: legacy 768 TactileZones [308, 60, 54, 60, 54, 55], expected "
                "[308, 50, 45, 60, 54, 55] (24x31). sn=SN-Z topic=tactile_zones schema_id=0x0102 — "
                "rejecting (not cached/derived)",
                "tactile_len_mismatch: corrupt/unsupported TactileZones [1, 2, 3, 4, 5, 6], "
                "expected [308, 50, 45, 60, 54, 55] (24x31). sn=SN-Z topic=tactile_zones — "
                "rejecting",
            }));
}

}  // namespace
}  // namespace ovix::sdk::glove
