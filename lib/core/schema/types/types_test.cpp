// Every message-schema type: schema id and name, document title; the worked encodings of
// single types.

#include "core/schema/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/json_schema.hpp"
#include "core/schema/types/test_names.hpp"

namespace ovix::core {
namespace {

using testing::name_of;
using Bytes = std::vector<std::uint8_t>;

TEST(SchemaTypes, IdNamesOfPrimitivesRecordsAndGaps) {
  // The id after the largest one in the type list, so that a type added with the next id does
  // not turn this gap into a name.
  constexpr unsigned kAfterLast = []<class... Ts>(TypeList<Ts...>) {
    return std::max({static_cast<unsigned>(schema_id_of<Ts>)...}) + 1;
  }(SchemaTypes{});
  static_assert(kAfterLast <= 0xFFFF);
  const struct {
    SchemaId id;
    std::string_view name;
  } cases[] = {
      {0, "INVALID"},
      {1, "u8"},
      {11, "bool"},
      {12, "String"},
      {13, "Unknown"},
      {17, "Vec<u8>"},
      {21, "Vec<f64>"},
      {22, "Unknown"},
      {256, "TactileFrame"},
      {321, "TorqueCmdFrame"},
      {0x8006, "HandSkeleton"},
      {0x9001, "ExampleOutput"},
      {static_cast<SchemaId>(kAfterLast), "Unknown"},
      {0xFFFF, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_type_name(c.id), c.name) << c.id;
}

// What the tests over every type need of each schema type, as data: the loops below are
// ordinary code, not one instance per type.
struct TypeFacts {
  SchemaId id = 0;
  std::string_view record_name;  // a record's type name; empty for other types
  std::string_view schema_name;  // a record's or enumeration's schema name; empty for others
};

template <class T>
constexpr TypeFacts facts_of() {
  TypeFacts facts{schema_id_of<T>, {}, {}};
  if constexpr (Record<T>) facts.record_name = type_name<T>();
  if constexpr (Described<T>) facts.schema_name = schema_name<T>();
  return facts;
}

constexpr auto kSchemaTypeFacts = []<class... Ts>(TypeList<Ts...>) {
  return std::array<TypeFacts, sizeof...(Ts)>{facts_of<Ts>()...};
}(SchemaTypes{});

TEST(SchemaTypes, ListsHoldEveryListedIdOnce) {
  std::vector<SchemaId> seen;
  for (const TypeFacts& type : kSchemaTypeFacts) {
    const SchemaId id = type.id;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << id;
    seen.push_back(id);
    if (!type.record_name.empty()) {
      // The name table and the type agree: the id's name is the type's name.
      EXPECT_EQ(schema_type_name(id), type.record_name) << id;
    }
    EXPECT_NE(schema_type_name(id), "Unknown") << id;
  }
}

TEST(SchemaTypes, VisitFindsTheTypeOfAnId) {
  std::string found;
  EXPECT_TRUE(
      visit_schema(321, [&](auto tag) { found = name_of<typename decltype(tag)::type>(); }));
  EXPECT_EQ(found, "TorqueCmdFrame");
  EXPECT_TRUE(
      visit_schema(0x8006, [&](auto tag) { found = name_of<typename decltype(tag)::type>(); }));
  EXPECT_EQ(found, "HandSkeleton");
  EXPECT_FALSE(visit_schema(0x8000, [&](auto) { found = "called"; }));
  EXPECT_EQ(found, "HandSkeleton");
}

void expect_titled_json_document(const std::unordered_map<SchemaId, base::json::Value>& documents,
                                 const TypeFacts& type) {
  const SchemaId id = type.id;
  auto it = documents.find(id);
  ASSERT_NE(it, documents.end()) << id;
  const std::string text = base::json::to_compact(it->second);
  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed) << id;
  EXPECT_EQ(*parsed, it->second) << id;
  const base::json::Value* title = parsed->find("title");
  ASSERT_NE(title, nullptr) << id;
  if (!type.schema_name.empty()) {
    EXPECT_EQ(title->as_string(), "ovix." + std::string(type.schema_name)) << id;
  }
  EXPECT_TRUE(title->as_string().starts_with("ovix.")) << id;
  EXPECT_EQ(text.find("$ref"), std::string::npos) << id;
  EXPECT_EQ(text.find("definitions"), std::string::npos) << id;
}

TEST(SchemaTypes, EveryDocumentIsJsonTitledWithItsSchemaName) {
  auto documents = all_schema_documents();
  EXPECT_EQ(documents.size(), SchemaTypes::size);
  for (const TypeFacts& type : kSchemaTypeFacts) expect_titled_json_document(documents, type);
}

TEST(SchemaTypes, ModulePathsFollowTheTypeNames) {
  const std::pair<std::string, std::string> rows[] = {
      {type_path<JointState>(), "ovix_core::schemas::generated::joint_state::JointState"},
      {type_path<Hand2CommSummary>(),
       "ovix_core::schemas::generated::hand2_comm_summary::Hand2CommSummary"},
      {type_path<Enc1CalibResultVec>(),
       "ovix_core::schemas::generated::enc1_calib_result_vec::Enc1CalibResultVec"},
      {type_path<VofaEntry10>(), "ovix_core::schemas::generated::vofa_entry10::VofaEntry10"},
      {type_path<FbDiagL2_0Entry>(),
       "ovix_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry"},
      {type_path<FbDiagL3_2Frame>(),
       "ovix_core::schemas::generated::fb_diag_l3_2frame::FbDiagL3_2Frame"},
      {type_path<JointCpuLoadIsrPct>(),
       "ovix_core::schemas::generated::joint_cpu_load_isr_pct::JointCpuLoadIsrPct"},
      {type_path<UpgradeStateInner>(), "ovix_core::schemas::handwrite::upgrade::UpgradeStateInner"},
      {type_path<UpgradeDataRequest>(),
       "ovix_core::schemas::handwrite::upgrade::UpgradeDataRequest"},
      {type_path<FaultEdge>(), "ovix_core::schemas::handwrite::telemetry_event::FaultEdge"},
      {type_path<ExampleOutput>(), "ovix_core::schemas::handwrite::example_output::ExampleOutput"},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(path, expected);
}

// --- single encodings ----------------------------------------------------------------------

TEST(SchemaTypes, TorqueCommandFrameOfSequenceOneIs81Bytes) {
  TorqueCmdFrame frame;
  frame.seq = 1;
  for (std::size_t i = 0; i < frame.joints.size(); ++i) frame.joints[i].iq_a_sv = 0.5f * i;
  const Bytes bytes = compact_to_bytes(frame);
  ASSERT_EQ(bytes.size(), 81u);
  EXPECT_EQ(bytes[0], 0x01);
  // Joint 1 is 0.5f: 00 00 00 3F, right after joint 0, with no count before the array.
  EXPECT_EQ((Bytes(bytes.begin() + 5, bytes.begin() + 9)), (Bytes{0x00, 0x00, 0x00, 0x3F}));
  // One byte short of 20 floats fails; there is no way to carry 19 or 21 joints.
  EXPECT_FALSE(compact_decode<TorqueCmdFrame>(std::span(bytes).first(80)));
}

TEST(SchemaTypes, FixedArraysCarryNoLength) {
  VofaEntry16 entry;
  entry.nid = 3;
  entry.status_word = 1;
  const Bytes bytes = compact_to_bytes(entry);
  EXPECT_EQ(bytes.size(), 1u + 1u + 64u);

  // Five fingers, each with five transfer and five node records, all zero: one byte per
  // integer and not a single length prefix.
  const Bytes hand = compact_to_bytes(HandCommunicationDiagnostics{});
  EXPECT_EQ(hand.size(), 5u * (12u + 5u * 4u + 5u * 8u));

  Hand2CommSummary summary;
  EXPECT_EQ(compact_to_bytes(summary).size(), 11u + 5u + 5u + 1u);
}

TEST(SchemaTypes, CountsBesideListsAreCarriedUnchecked) {
  JointStateFrame frame;
  frame.num_joints = 20;
  frame.joints.resize(3);
  auto decoded = compact_decode<JointStateFrame>(compact_to_bytes(frame));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->num_joints, 20);
  EXPECT_EQ(decoded->joints.size(), 3u);
}

TEST(SchemaTypes, UpgradeStatusCarriesTheAbsentMarkerAndRejectsUnknownStates) {
  UpgradeStatusResponse status;
  status.state = UpgradeStateInner::Receiving;
  status.progress = 40;
  EXPECT_EQ(compact_to_bytes(status), (Bytes{0x01, 0x28, 0x00}));
  status.state = UpgradeStateInner::Failed;
  status.error_code = 300;
  EXPECT_EQ(compact_to_bytes(status), (Bytes{0x04, 0x28, 0x01, 0xAC, 0x02}));

  EXPECT_TRUE(compact_decode<UpgradeStatusResponse>(Bytes{0x07, 0x00, 0x00}));
  EXPECT_FALSE(compact_decode<UpgradeStatusResponse>(Bytes{0x08, 0x00, 0x00}));
  EXPECT_FALSE(compact_decode<UpgradeControlRequest>(Bytes{0x03, 0x00}));
}

TEST(SchemaTypes, SmallEncodings) {
  EXPECT_EQ(compact_to_bytes(ErrorLog{}), (Bytes{0x00}));

  BacklashConfig config;
  config.first_bin = -3;
  auto decoded = compact_decode<BacklashConfig>(compact_to_bytes(config));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first_bin, -3);
  EXPECT_EQ(compact_to_bytes(config)[0], 0x05);  // zigzag

  BacklashStatus backlash;
  backlash.generation = (std::uint64_t{1} << 40) + 7;
  auto status = compact_decode<BacklashStatus>(compact_to_bytes(backlash));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, (std::uint64_t{1} << 40) + 7);

  // A `u8` code is a number on the wire, not a bool: 2 survives.
  FbDiagL2_2Entry entry;
  entry.enc1_calib_success = 200;
  auto fb = compact_decode<FbDiagL2_2Entry>(compact_to_bytes(entry));
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->enc1_calib_success, 200);
}

}  // namespace
}  // namespace ovix::core
