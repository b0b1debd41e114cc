/*
 * Pins the names, positions, module paths and schema ids that the field and enumeration macros
 * yield for three local enumerations and the geometry types. The first group of tests relies on
 * the traits of `Lever`, specialized between two unnamed namespaces. The second group compares the
 * id-to-name table with the type list in both directions, so an id known to just one of them fails
 * a test.
 */
#include "core/schema/fields.hpp"

#include <gtest/gtest.h>

#include "core/schema/geometry.hpp"
#include "core/schema/ids.hpp"
#include "core/schema/types.hpp"

namespace ovix::core {
namespace {

enum class Gear : std::uint32_t { Low, High };
OVIX_ENUM(Gear, Low, High);

// `Old` and `New` name one value; `Old` is read but never written.
enum class Lever : std::uint32_t { Off, Old, Up, New = Old };
// Listed in another order than the values: `Up` has value 2 but position 3, because both names of
// value 1 take a slot. The tests below rely on this to tell a position from a value.
OVIX_ENUM(Lever, Off, Old, New, Up);

// Texts that are not the enumerators' spelling; more than four pairs, so that later pairs are
// unwrapped in the rescans of the macro loop.
enum class Light : std::uint32_t { Off, Parking, Dipped, FullBeam, Fog, Hazard };
OVIX_ENUM_NAMED(Light, (Off, "off"), (Parking, "parking"), (Dipped, "dipped"),
                (FullBeam, "full_beam"), (Fog, "fog"), (Hazard, "hazard"));

}  // namespace

// The unnamed namespace is closed around this because a specialization must stand in a namespace
// that encloses the primary template, and ahead of the first use that would instantiate it.
template <>
struct TypeTraits<Lever> : DefaultTypeTraits {
  static constexpr std::string_view read_only[] = {"Old"};
  static constexpr std::span<const std::string_view> read_only_names = read_only;
};

namespace {

TEST(Fields, ListsNamesAndMembersInDeclarationOrder) {
  static_assert(field_count<FrameHeader> == 3);
  static_assert(field_count<PointCloud> == 5);
  std::vector<std::string_view> names;
  for_each_field<FrameTransform>([&](const auto& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string_view>{"timestamp_us", "parent_frame_id",
                                                  "child_frame_id", "translation", "rotation"}));
  FrameHeader header{1, 2, "waist"};
  EXPECT_EQ(std::get<2>(fields_of<FrameHeader>).of(header), "waist");
  EXPECT_EQ(type_name<PointField>(), "PointField");
}

TEST(Fields, Enumerations) {
  EXPECT_EQ(enum_name(Gear::High), "High");
  EXPECT_EQ(enum_position(Gear::High), 1u);
  EXPECT_EQ(enum_at<Gear>(0), Gear::Low);
  EXPECT_EQ(enum_at<Gear>(2), std::nullopt);
  EXPECT_EQ(type_name<Gear>(), "Gear");
}

TEST(Fields, ANamedEnumerationWritesAndReadsItsTexts) {
  EXPECT_EQ(enum_name(Light::FullBeam), "full_beam");
  EXPECT_EQ(enum_name(Light::Off), "off");
  EXPECT_EQ(enum_name(Light::Hazard), "hazard");
  EXPECT_EQ(enum_position(Light::FullBeam), 3u);
  EXPECT_EQ(
      enumerator_names<Light>,
      (std::array<std::string_view, 6>{"off", "parking", "dipped", "full_beam", "fog", "hazard"}));
}

TEST(Fields, AValueWithASecondNameIsWrittenByTheNameNotReadOnly) {
  // Both names are the same value, so the argument cannot say which was meant; the read-only list
  // makes the writer pass over "Old".
  EXPECT_EQ(enum_name(Lever::Old), "New");
  EXPECT_EQ(enum_name(Lever::Off), "Off");
  EXPECT_EQ(enum_name(Lever::Up), "Up");
  // The position (the compact form) stays the first name's; every name is still listed.
  EXPECT_EQ(enum_position(Lever::New), 1u);
  EXPECT_EQ(enum_position(Lever::Up), 3u);
  EXPECT_EQ(enumerator_names<Lever>.size(), 4u);
}

TEST(Fields, ModulePathsAndSchemaNames) {
  EXPECT_EQ(type_path<FrameHeader>(), "ovix_core::schemas::generated::frame_header::FrameHeader");
  EXPECT_EQ(module_path<Vector3F64>(), "ovix_core::schemas::generated::vector3_f64");
  EXPECT_EQ(module_path<FrameTransforms>(), "ovix_core::schemas::generated::frame_transforms");
  // The quaternions name their module in their traits; the types above get theirs from the
  // snake-case type name.
  EXPECT_EQ(module_path<Quaternion<float>>(), "ovix_core::schemas::quaternion");
  EXPECT_EQ(schema_name<Quaternion<float>>(), "Quaternion_for_float");
  EXPECT_EQ(schema_name<Quaternion<double>>(), "Quaternion_for_double");
  EXPECT_EQ(schema_name<Pose>(), "Pose");
  // The size counts bytes, not characters: each Chinese character takes three in UTF-8. An edit
  // that changes the length shows here.
  EXPECT_EQ(TypeTraits<Quaternion<float>>::description.size(), 180u);
}

TEST(Fields, SnakeCase) {
  // A capital after a digit opens a new word in `Vector3F64` but not after the `_0` of
  // `L2_0Entry`. A run of capitals stays together up to the one that opens the next word, as in
  // `HTTPServer`.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"FrameHeader", "frame_header"},
      {"Vector3F64", "vector3_f64"},
      {"FbDiagL2_0Entry", "fb_diag_l2_0entry"},
      {"FbDiagL3_2Frame", "fb_diag_l3_2frame"},
      {"Hand2CommSummary", "hand2_comm_summary"},
      {"HwVersion", "hw_version"},
      {"Enc1CalibResultVec", "enc1_calib_result_vec"},
      {"VofaEntry10", "vofa_entry10"},
      {"HTTPServer", "http_server"},
      {"JointCpuLoadIsrPct", "joint_cpu_load_isr_pct"},
  };
  for (const auto& [name, snake] : rows) EXPECT_EQ(snake_case(name), snake);
}

TEST(SchemaIds, ConstantsOfTheTypes) {
  static_assert(schema_id_of<std::uint8_t> == 1);
  static_assert(schema_id_of<std::string> == 12);
  static_assert(schema_id_of<std::vector<double>> == 21);
  static_assert(schema_id_of<FrameTransforms> == 0x8004);
  static_assert(!HasSchemaId<FrameHeader>);
  static_assert(!HasSchemaId<std::vector<std::int32_t>>);
}

TEST(SchemaIds, TypeNames) {
  const std::pair<SchemaId, std::string_view> rows[] = {
      {0, "INVALID"},
      {1, "u8"},
      {11, "bool"},
      {12, "String"},
      {17, "Vec<u8>"},
      {21, "Vec<f64>"},
      {256, "TactileFrame"},
      {282, "HandCommunicationDiagnostics"},
      {371, "FingertipConfigWriteStatus"},
      {581, "BacklashDiagnostics"},
      {0x8001, "EmfPoseArray"},
      {0x8004, "FrameTransforms"},
      {0x9001, "ExampleOutput"},
  };
  for (const auto& [id, name] : rows) EXPECT_EQ(schema_type_name(id), name) << id;
  // Ids in gaps and beside assigned ranges, where a search without a final equality check would
  // return a neighbour's name.
  for (SchemaId id : {13, 16, 22, 255, 268, 582, 0x8000, 0x800A, 0x9000, 0xFFFF}) {
    EXPECT_EQ(schema_type_name(id), "Unknown") << id;
  }
}

// The table names exactly the ids of the type list (and the invalid id): no id outside the list
// has a name, whatever the list's length.
TEST(SchemaIds, TheTableNamesTheListedIdsOnly) {
  for (std::uint32_t wide = 0; wide <= 0xFFFF; ++wide) {
    const auto id = static_cast<SchemaId>(wide);
    const bool named = schema_type_name(id) != "Unknown";
    // `visit_schema` finds no type for id 0, yet the table names it "INVALID", so it is admitted
    // separately.
    const bool listed = id == kInvalidSchemaId || visit_schema(id, [](auto) {});
    ASSERT_EQ(named, listed) << id;
  }
}

TEST(SchemaIds, EveryListedTypeIsNamedByTheTable) {
  for_each_type(SchemaTypes{}, [](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (Record<T>) {
      EXPECT_EQ(schema_type_name(schema_id_of<T>), type_name<T>());
    } else {
      EXPECT_NE(schema_type_name(schema_id_of<T>), "Unknown");
    }
  });
}

TEST(SchemaIds, VisitSchemaFindsTheType) {
  std::string_view found;
  EXPECT_TRUE(visit_schema(0x8007, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The visitor is compiled for each listed type, primitives included, so the branch has to be
    // discarded at compile time.
    if constexpr (Record<T>) found = type_name<T>();
  }));
  EXPECT_EQ(found, "PointCloud");
  SchemaId id = 0;
  EXPECT_TRUE(visit_schema(10, [&](auto tag) { id = schema_id_of<typename decltype(tag)::type>; }));
  EXPECT_EQ(id, 10);
  // An id without a type must return false and call nothing; a visitor that runs fails the test.
  EXPECT_FALSE(visit_schema(0, [](auto) { FAIL(); }));
  EXPECT_FALSE(visit_schema(13, [](auto) { FAIL(); }));
}

}  // namespace
}  // namespace ovix::core
