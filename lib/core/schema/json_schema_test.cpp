/*
 * Checks generated JSON-Schema documents against their exact compact JSON text, so member order,
 * number format and escaping count as much as content. Expected texts are pieced together from
 * small string constants and helpers that mirror the nesting of the types. One group of tests
 * looks documents up by schema id through the public functions; another instantiates the generator
 * directly on record and enumeration types declared here, which have no id. A last sweep over
 * every listed type checks properties that hold for all documents, without spelling out their
 * text.
 */
#include "core/schema/json_schema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/write.hpp"
#include "core/schema/json_schema_impl.hpp"  // documents of the test-local types
#include "core/schema/types.hpp"

namespace ovix::core {
namespace {

namespace json = base::json;

// Opens the document's object and ends in a comma, so the text appended to it must start with a
// member and supply the closing brace.
const std::string kHead = R"({"$schema":"http://json-schema.org/draft-07/schema#",)";
const std::string kF32 = R"({"format":"float","type":"number"})";
const std::string kF64 = R"({"format":"double","type":"number"})";
const std::string kU32 = R"({"format":"uint32","minimum":0.0,"type":"integer"})";
const std::string kU64 = R"({"format":"uint64","minimum":0.0,"type":"integer"})";
const std::string kString = R"({"type":"string"})";
// The doubled backslashes leave a backslash and an n in this string, which is how a line break
// appears in the written JSON; a real line break here would never match. The Chinese characters
// are expected unescaped.
const std::string kQuaternionText =
    "四元数（泛型精度）\\n\\n用于表示三维旋转，兼容 ROS geometry_msgs/Quaternion。 默认类型参数为 "
    "`f64`，`Quaternion<f32>` 用于 `Pose` 和 `FrameTransform`。";

// Inserts the same element schema for all four components, so passing kF32 or kF64 gives the
// expected text of the float or the double instance.
std::string quaternion(const std::string& element) {
  return R"({"description":")" + kQuaternionText + R"(","properties":{"w":)" + element +
         R"(,"x":)" + element + R"(,"y":)" + element + R"(,"z":)" + element +
         R"(},"required":["w","x","y","z"],"type":"object"})";
}

// An id without a document yields "none", which is not a JSON object, so a failed lookup shows up
// as a readable mismatch instead of dereferencing an empty optional.
std::string doc(SchemaId id) {
  auto document = schema_document(id);
  return document ? json::to_compact(*document) : "none";
}

// Whether any object anywhere in `v` has member `key`.
bool contains_key(const json::Value& v, std::string_view key) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (contains_key(e, key)) return true;
    }
  }
  if (!v.is_object()) return false;
  for (const auto& m : v.as_object()) {
    if (m.key == key || contains_key(m.value, key)) return true;
  }
  return false;
}

// Unsigned types carry a "minimum" and signed ones do not. A list's title is built from its
// element's schema name, as in Array_of_uint8, while the element schema itself has no title.
TEST(SchemaDocument, Primitives) {
  const std::pair<SchemaId, std::string> rows[] = {
      {1, R"("format":"uint8","minimum":0.0,"title":"ovix.uint8","type":"integer"})"},
      {4, R"("format":"uint64","minimum":0.0,"title":"ovix.uint64","type":"integer"})"},
      {6, R"("format":"int16","title":"ovix.int16","type":"integer"})"},
      {9, R"("format":"float","title":"ovix.float","type":"number"})"},
      {10, R"("format":"double","title":"ovix.double","type":"number"})"},
      {11, R"("title":"ovix.Boolean","type":"boolean"})"},
      {12, R"("title":"ovix.String","type":"string"})"},
      {17,
       R"("items":{"format":"uint8","minimum":0.0,"type":"integer"},"title":"ovix.Array_of_uint8","type":"array"})"},
      {18,
       R"("items":{"format":"uint16","minimum":0.0,"type":"integer"},"title":"ovix.Array_of_uint16","type":"array"})"},
      {19,
       R"("items":{"format":"int16","type":"integer"},"title":"ovix.Array_of_int16","type":"array"})"},
      {20,
       R"("items":{"format":"float","type":"number"},"title":"ovix.Array_of_float","type":"array"})"},
      {21,
       R"("items":{"format":"double","type":"number"},"title":"ovix.Array_of_double","type":"array"})"},
  };
  for (const auto& [id, rest] : rows) EXPECT_EQ(doc(id), kHead + rest) << id;
}

TEST(SchemaDocument, NoneForUnlistedIds) {
  // 13 and 16 are the ends of the gap between String (12) and the first list (17); 22 directly
  // follows the last list.
  for (SchemaId id : {0, 13, 16, 22, 0x8000, 0xFFFF}) {
    EXPECT_EQ(schema_document(id), std::nullopt) << id;
  }
}

// A fixed array of three gets equal minItems and maxItems, while the variable-length list of
// transforms gets neither. Only the outermost object has a title.
TEST(SchemaDocument, FrameTransforms) {
  const std::string transform =
      R"({"properties":{"child_frame_id":)" + kString + R"(,"parent_frame_id":)" + kString +
      R"(,"rotation":)" + quaternion(kF32) + R"(,"timestamp_us":)" + kU64 +
      R"(,"translation":{"items":)" + kF32 +
      R"(,"maxItems":3,"minItems":3,"type":"array"}},"required":["child_frame_id","parent_frame_id","rotation","timestamp_us","translation"],"type":"object"})";
  EXPECT_EQ(
      doc(0x8004),
      kHead + R"("properties":{"transforms":{"items":)" + transform +
          R"(,"type":"array"}},"required":["transforms"],"title":"ovix.FrameTransforms","type":"object"})");
}

TEST(SchemaDocument, PointCloud) {
  const std::string header = R"({"properties":{"frame_id":)" + kString + R"(,"seq":)" + kU32 +
                             R"(,"timestamp_us":)" + kU64 +
                             R"(},"required":["frame_id","seq","timestamp_us"],"type":"object"})";
  const std::string point_field =
      R"({"properties":{"name":)" + kString + R"(,"offset":)" + kU32 +
      R"(,"type":{"format":"uint8","minimum":0.0,"type":"integer"}},"required":["name","offset","type"],"type":"object"})";
  EXPECT_EQ(
      doc(0x8007),
      kHead +
          R"("properties":{"data":{"items":{"format":"uint8","minimum":0.0,"type":"integer"},"type":"array"},"fields":{"items":)" +
          point_field + R"(,"type":"array"},"frame_id":)" + kString + R"(,"header":)" + header +
          R"(,"point_stride":)" + kU32 +
          R"(},"required":["data","fields","frame_id","header","point_stride"],"title":"ovix.PointCloud","type":"object"})");
}

// --- the generator's rules on test-local types --------------------------------------------

struct Geometry {
  Pose pose;
  Vector3 field;
  Vector3F64 rate;
  Quaternion<double> attitude;
  Quaternion<float> turn;
};
// Fields are listed in declaration order, yet the documents expect them sorted by name, both in
// "properties" and in "required": attitude comes first although pose is declared first.
OVIX_FIELDS(Geometry, pose, field, rate, attitude, turn);

enum class Phase : std::uint32_t { Off, On };
OVIX_ENUM(Phase, Off, On);
// One text per enumerator, in the enumerators' order; make_shape refuses to compile a non-empty
// list of another length.
inline constexpr std::string_view kPhaseTexts[] = {"switched off", "switched on"};
}  // namespace
// An explicit specialization has to stand in a namespace enclosing the primary template, so the
// unnamed namespace is closed around it. It must also come before anything that instantiates the
// traits of Phase.
template <>
struct TypeTraits<Phase> : DefaultTypeTraits {
  static constexpr std::string_view description = "phase";
  static constexpr std::span<const std::string_view> enumerator_descriptions = kPhaseTexts;
};
namespace {

// Keeps the default traits, so it is written as a single "enum" list, whereas the described Phase
// becomes a "oneOf" with one entry per enumerator.
enum class Plain : std::uint32_t { A, B };
OVIX_ENUM(Plain, A, B);

// Each field exercises a different rule: a default, a description on a described type, an
// optional, a bare enumeration, and one record type used twice.
struct Notes {
  std::uint32_t total = 0;
  Phase phase = Phase::Off;
  std::optional<std::uint16_t> code;
  Plain plain = Plain::A;
  FrameHeader first;
  FrameHeader second;
};
OVIX_FIELDS(Notes, total, phase, code, plain, first, second);
// The default is given as text and appears in the document as the number 0.
inline constexpr FieldNote kNotesFields[] = {
    {"total", "total bytes", "0"},
    {"phase", "current phase", ""},
};
}  // namespace
template <>
struct TypeTraits<Notes> : DefaultTypeTraits {
  static constexpr std::string_view description = "notes";
  static constexpr std::span<const FieldNote> field_notes = kNotesFields;
};
namespace {

struct Tree {
  // Works because ShapeOf is a function pointer: the shape of Tree can refer to itself without
  // containing itself.
  std::vector<Tree> children;
};
OVIX_FIELDS(Tree, children);

struct Prefixed {
  std::uint8_t v = 0;
};
OVIX_FIELDS(Prefixed, v);
}  // namespace
template <>
struct TypeTraits<Prefixed> : DefaultTypeTraits {
  static constexpr std::string_view schema_name = "ovix.Prefixed";
};
namespace {

template <class T>
std::string local_doc() {
  return json::to_compact(internal::generate_schema_document<T>());
}

TEST(SchemaGenerator, GeometryTypesAreWrittenOutInPlace) {
  const std::string pose =
      R"({"properties":{"orientation":)" + quaternion(kF32) + R"(,"position":{"items":)" + kF32 +
      R"(,"maxItems":3,"minItems":3,"type":"array"}},"required":["orientation","position"],"type":"object"})";
  const std::string vector3 = R"({"properties":{"x":)" + kF32 + R"(,"y":)" + kF32 + R"(,"z":)" +
                              kF32 + R"(},"required":["x","y","z"],"type":"object"})";
  const std::string vector3_f64 = R"({"properties":{"x":)" + kF64 + R"(,"y":)" + kF64 + R"(,"z":)" +
                                  kF64 + R"(},"required":["x","y","z"],"type":"object"})";
  EXPECT_EQ(
      local_doc<Geometry>(),
      kHead + R"("properties":{"attitude":)" + quaternion(kF64) + R"(,"field":)" + vector3 +
          R"(,"pose":)" + pose + R"(,"rate":)" + vector3_f64 + R"(,"turn":)" + quaternion(kF32) +
          R"(},"required":["attitude","field","pose","rate","turn"],"title":"ovix.Geometry","type":"object"})");
}

TEST(SchemaGenerator, DescriptionsDefaultsOptionalsAndEnumerations) {
  const std::string header = R"({"properties":{"frame_id":)" + kString + R"(,"seq":)" + kU32 +
                             R"(,"timestamp_us":)" + kU64 +
                             R"(},"required":["frame_id","seq","timestamp_us"],"type":"object"})";
  // Both total, which has a default, and code, which is optional, are missing from "required";
  // code also admits null. The description of phase sits beside an "allOf" wrapping the
  // enumeration's schema, so the field's text and the type's own text both survive. FrameHeader is
  // written out in full for first and again for second.
  EXPECT_EQ(
      local_doc<Notes>(),
      kHead + R"("description":"notes","properties":{)" +
          R"("code":{"format":"uint16","minimum":0.0,"type":["integer","null"]},)" + R"("first":)" +
          header + R"(,)" +
          R"("phase":{"allOf":[{"description":"phase","oneOf":[{"description":"switched off","enum":["Off"],"type":"string"},{"description":"switched on","enum":["On"],"type":"string"}]}],"description":"current phase"},)" +
          R"("plain":{"enum":["A","B"],"type":"string"},)" + R"("second":)" + header + R"(,)" +
          R"("total":{"default":0,"description":"total bytes","format":"uint32","minimum":0.0,"type":"integer"}},)" +
          R"("required":["first","phase","plain","second"],"title":"ovix.Notes","type":"object"})");
}

// The root's children expand Tree once; inside that copy, the items of children would lead to Tree
// again and become an empty schema, which keeps the expansion finite.
TEST(SchemaGenerator, ReferenceBackIntoAnExpandedDefinitionEndsThere) {
  EXPECT_EQ(
      local_doc<Tree>(),
      kHead +
          R"("properties":{"children":{"items":{"properties":{"children":{"items":{},"type":"array"}},"required":["children"],"type":"object"},"type":"array"}},"required":["children"],"title":"ovix.Tree","type":"object"})");
}

// Other titles gain "ovix." in front of the schema name; this name already starts with it and must
// not become "ovix.ovix.Prefixed".
TEST(SchemaGenerator, TitlePrefixIsNotDoubled) {
  EXPECT_EQ(
      local_doc<Prefixed>(),
      kHead +
          R"("properties":{"v":{"format":"uint8","minimum":0.0,"type":"integer"}},"required":["v"],"title":"ovix.Prefixed","type":"object"})");
}

TEST(SchemaGenerator, QuaternionInstancesGetDistinctDefinitions) {
  internal::SchemaContext ctx;
  // Called for its effect on ctx; the returned schema is not needed. This stops short of the whole
  // document, where the definitions are no longer present. Geometry itself gets no entry, because
  // type_schema returns its own schema rather than a reference.
  internal::type_schema<Geometry>(ctx);
  std::vector<std::string> names;
  for (const auto& m : ctx.definitions) names.push_back(m.key);
  EXPECT_EQ(names, (std::vector<std::string>{"Pose", "Quaternion_for_double",
                                             "Quaternion_for_float", "Vector3", "Vector3F64"}));
}

TEST(AllSchemaDocuments, OneSelfContainedDocumentPerId) {
  auto documents = all_schema_documents();
  EXPECT_EQ(documents.size(), SchemaTypes::size);
  EXPECT_EQ(documents.count(0), 0u);
  for (const auto& [id, document] : documents) {
    EXPECT_FALSE(contains_key(document, "$ref")) << id;
    EXPECT_FALSE(contains_key(document, "definitions")) << id;
    const json::Value* title = document.find("title");
    // Must be an ASSERT, since the next line dereferences title; a missing title therefore ends
    // the test and leaves the remaining ids unchecked.
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->as_string().starts_with("ovix.")) << id;
    // The bulk result and the lookup by id have to agree for each document.
    EXPECT_EQ(document, *schema_document(id)) << id;
  }
}

}  // namespace
}  // namespace ovix::core
