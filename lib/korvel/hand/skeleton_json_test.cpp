/*
 * Checks the skeleton reader at two levels: the records that read_json_skeleton returns, and the
 * hand model that parse_skeleton_json derives from the same text. The built-in documents are
 * compared with literal tables, while the other cases are put together by doc() from one sample
 * finger. The expected error columns count characters of that assembled text, so changing the
 * sample finger or the frame around it shifts most of them.
 */
#include "korvel/hand/skeleton_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovix::korvel {
namespace {

const std::string kFinger =
    R"({"metacarpal":{"pos":[1,2,3],"rpy":[0,0,0]},"bones":{"proximal":40,"middle":34,"distal":30},"coilOffset":[0,-5,15]})";

/// A small document with five equal fingers; `thumb` and `tail` replace parts of it.
std::string doc(const std::string& thumb = kFinger, const std::string& index = kFinger,
                const std::string& tail = "") {
  // The text before the thumb is 77 characters and kFinger is 115, so a replaced thumb starts at
  // column 78 and, after a default thumb, the index value starts at column 202. With all defaults
  // the document is 691 characters long.
  return R"({"overrides":{"emfBase":{"pos":[0,-30,-45],"rpy":[0,0,0]},"fingers":{"thumb":)" +
         thumb + R"(,"index":)" + index + R"(,"middle":)" + kFinger + R"(,"ring":)" + kFinger +
         R"(,"pinky":)" + kFinger + "}}" + tail + "}";
}

TEST(SkeletonJson, DefaultDocumentReadsToItsTable) {
  EXPECT_EQ(DEFAULT_SKELETON_JSON.size(), 2980u);
  EXPECT_EQ(DEFAULT_SKELETON_JSON.back(), '\n');
  // The text streamed after an assertion is evaluated only when it fails, so error() is not called
  // on a successful result.
  auto skeleton = read_json_skeleton(DEFAULT_SKELETON_JSON);
  ASSERT_TRUE(skeleton) << skeleton.error().text();
  ASSERT_TRUE(skeleton->meta);
  EXPECT_EQ(skeleton->meta->hand, "right");
  EXPECT_EQ(skeleton->meta->data_dir, "data");
  ASSERT_TRUE(skeleton->metadata);
  const base::json::Value* provenance = skeleton->metadata->find("provenance");
  ASSERT_NE(provenance, nullptr);
  EXPECT_FALSE(skeleton->overrides.fingers.thumb.cmc_rot_offset);
  EXPECT_FALSE(skeleton->overrides.fingers.thumb.coupling_k);
  // The metacarpal rotation is checked on the skeleton because the model takes only the metacarpal
  // position from it.
  EXPECT_EQ(skeleton->overrides.fingers.thumb.metacarpal.rpy, Vec3(0, -0.061, 0));

  auto model = parse_skeleton_json(DEFAULT_SKELETON_JSON);
  ASSERT_TRUE(model);
  // With zero rotation, inverting the base pose only negates its position: (0, -30, -45) gives (0,
  // 30, 45).
  EXPECT_EQ(model->emf_tx_pos, Vec3(0, 30, 45));
  EXPECT_EQ(model->emf_tx_rpy, Vec3(0, 0, 0));
  struct Row {
    Vec3 meta, bones, coil, coil_rpy;
  };
  // Thumb first, then index to pinky. The comparisons are exact, so the numbers must reach the
  // model without rounding or unit conversion.
  const Row rows[5] = {
      {{34.434, 0, -28.893}, {40, 34, 30}, {-2, -3, 15}, {0, 0, -0.4}},
      {{29.434, 0, -91.917}, {44.1, 22.8, 26}, {0, -5, 15}, {0, 0, 0}},
      {{0, 0, -89.544}, {45.5, 26, 27.5}, {0, -5, 15}, {0, 0, 0}},
      {{-13.712, 0, -84.429}, {45.7, 26, 26.8}, {0, -5, 15}, {0, 0, 0}},
      {{-34.001, 0, -74.281}, {33, 18, 26}, {0, -5, 15}, {0, 0, 0}},
  };
  // The model keeps the thumb apart from the other four, so finger(1) is fingers[0] and row 1 is
  // the index finger.
  ASSERT_EQ(model->fingers.size(), 4u);
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerModel& m = model->finger(f);
    EXPECT_EQ(m.meta_pos, rows[f].meta) << f;
    EXPECT_EQ(m.bones, rows[f].bones) << f;
    EXPECT_EQ(m.emf_rx_pos, rows[f].coil) << f;
    EXPECT_EQ(m.emf_rx_rpy, rows[f].coil_rpy) << f;
  }
  auto second = parse_skeleton_json(PROFILE1_SKELETON_JSON);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->thumb.meta_pos, Vec3(16.66, 8.13, -17.017));
  EXPECT_EQ(second->fingers[3].meta_pos, Vec3(-39.145, -0.761, -54.041));
  // The second profile differs in metacarpal positions, so its index bones must still match the
  // first profile's row.
  EXPECT_EQ(second->fingers[0].bones, rows[1].bones);
}

TEST(SkeletonJson, AcceptsArrayFormsAliasesAndUnknownKeys) {
  // Array elements follow the declaration order, base fields first: metacarpal, bones, coil
  // offset, coil orientation (null, so absent), cmc_rot_offset, coupling_k.
  const std::string thumb_array =
      R"([{"pos":[1,2,3],"rpy":[0,0,0]},[40,34.5,30],[0,-5,15],null,1.5,[1,2,3]])";
  // Mixes the forms on purpose: an unknown key with a nested value to skip, the second spelling of
  // the coil key, keys out of order, and arrays inside an object.
  const std::string index_with_alias =
      R"({"extra":{"x":[1,{"y":null}]},"coilRpy":[0.1,0.2,0.3],"metacarpal":[[4,5,6],[0,0,0]],"bones":[10,20,30],"coilOffset":[7,8,9]})";
  auto s = read_json_skeleton(doc(thumb_array, index_with_alias,
                                  R"(,"meta":{"hand":"left","data_dir":null},"metadata":7)"));
  ASSERT_TRUE(s) << s.error().text();
  const JsonThumbFinger& t = s->overrides.fingers.thumb;
  EXPECT_EQ(t.bones.middle, 34.5);
  EXPECT_FALSE(t.coil_rpy);
  EXPECT_EQ(t.cmc_rot_offset, 1.5);
  ASSERT_TRUE(t.coupling_k);
  EXPECT_EQ(t.coupling_k->k_cross, 3);
  const JsonFinger& i = s->overrides.fingers.index;
  EXPECT_EQ(i.coil_rpy, Vec3(0.1, 0.2, 0.3));
  EXPECT_EQ(i.metacarpal.pos, Vec3(4, 5, 6));
  EXPECT_EQ(s->meta->hand, "left");
  EXPECT_FALSE(s->meta->data_dir);
  EXPECT_TRUE(s->metadata);

  // A finger of three elements and a null metadata; coil orientation is then zero.
  auto short_forms = parse_skeleton_json(
      doc(kFinger, R"([[[1,2,3],[0,0,0]],[1,2,3],[0,0,0]])", R"(,"metadata":null)"));
  // A finger array may leave off its last, optional element, although the error text for an empty
  // one speaks of 4 elements.
  ASSERT_TRUE(short_forms);
  EXPECT_EQ(short_forms->fingers[0].emf_rx_rpy, Vec3::Zero());
  EXPECT_EQ(short_forms->fingers[0].bones, Vec3(1, 2, 3));
  auto null_metadata = read_json_skeleton(doc(kFinger, kFinger, R"(,"metadata":null)"));
  ASSERT_TRUE(null_metadata);
  // A null counts as no metadata, whereas the 7 above is kept as a value.
  EXPECT_FALSE(null_metadata->metadata);
}

// Opens and closes the given number of arrays: nested(3) is [[[]]].
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(SkeletonJson, ReportsReaderErrorsWithPositions) {
  const std::string both_coil_keys =
      R"({"metacarpal":{"pos":[1,2,3],"rpy":[0,0,0]},"bones":[1,2,3],"coilOffset":[0,0,0],"coilRPY":[0,0,0],"coilRpy":[0,0,0]})";
  const std::string no_ring_pinky =
      R"({"overrides":{"emfBase":{"pos":[0,0,0],"rpy":[0,0,0]},"fingers":{"thumb":)" + kFinger +
      R"(,"index":)" + kFinger + R"(,"middle":)" + kFinger + "}}}";
  // An empty error means that the text must be read successfully.
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions are those where the reader stops: the closing bracket of an array that is too short,
  // the last character of a value of the wrong type, or the fourth number of an array that is too
  // long. With both ring and pinky missing, the first in declaration order is reported, at the
  // brace that closes the fingers. The nesting pair brackets the depth limit: the outer object
  // adds one level, so 126 arrays pass and the 127th opening bracket, at column 702 + 127 = 829,
  // fails.
  const Case cases[] = {
      {doc(R"({"metacarpal":{"pos":[1,2,3],"rpy":[0,0,0]},"bones":[40, 34],"coilOffset":[0,-5,15]})"),
       "invalid length 2, expected struct JsonBones with 3 elements at line 1 column 137"},
      {doc(both_coil_keys), "duplicate field `coilRPY` at line 1 column 185"},
      {no_ring_pinky, "missing field `ring` at line 1 column 438"},
      {doc(kFinger, kFinger, R"(,"meta":{"hand":null})"),
       "invalid type: null, expected a string at line 1 column 710"},
      {doc(kFinger, kFinger, R"(,"metadata":)" + nested(126)), ""},
      {doc(kFinger, kFinger, R"(,"metadata":)" + nested(127)),
       "recursion limit exceeded at line 1 column 829"},
      {doc(kFinger, kFinger, ","), "trailing comma at line 1 column 692"},
      {doc() + " x", "trailing characters at line 1 column 693"},
      {"skeleton: " + doc(), "expected value at line 1 column 1"},
      {doc(R"({"metacarpal":{"pos":[1,2,3],"rpy":[0,0,0]},"bones":[1,2,3],"coilOffset":[0,-5,15,1]})"),
       "trailing characters at line 1 column 160"},
      {doc(R"({"metacarpal":{"pos":[1,2,3],"rpy":[0,0,0]},"bones":[1,2,3],"coilOffset":[0,-5]})"),
       "invalid length 2, expected an array of length 3 at line 1 column 156"},
      {doc(R"({"metacarpal":{"pos":[1,2,3],"rpy":[0,0,0]},"bones":{"proximal":"40"}})"),
       "invalid type: string \"40\", expected f64 at line 1 column 145"},
      {doc(kFinger, "[]"),
       "invalid length 0, expected struct JsonFinger with 4 elements at line "
       "1 column 203"},
      {"5", "invalid type: integer `5`, expected struct JsonSkeleton at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto s = read_json_skeleton(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.text << "\n" << s.error().text();
      continue;
    }
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.error) << c.text;
  }
  // The model-level call replaces the message with a fixed one and moves the reader's text,
  // position included, into the cause.
  auto model = parse_skeleton_json("[]");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message, "failed to parse skeleton JSON string");
  EXPECT_EQ(model.error().cause,
            "invalid length 0, expected struct JsonSkeleton with 3 elements at line 1 column 2");
}

}  // namespace
}  // namespace ovix::korvel
