// Recording a message whose text has no header (the hand's joint commands at 1 kHz, the glove's
// transforms) costs its text and nothing more: this test binary counts every allocation made on
// the testing thread through the replaceable global operator new.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include "base/json/reader.hpp"
#include "core/codec/json_write.hpp"
#include "core/schema/types.hpp"
#include "recording/sources/sources_impl.hpp"
#include "support/counting_new.hpp"

namespace ovix::recording {
namespace {

// Every message type whose text (of its default value) is an object without a "header" member:
// the recorded message is that text with no source time, as reading the text back gives, and
// making it allocates exactly what writing the text does.
TEST(RecordedValueAllocations, AMessageWithoutAHeaderCostsOnlyItsText) {
  std::set<core::SchemaId> checked;
  core::for_each_type(core::SchemaTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T value{};
    const std::string text = core::codec::to_json_text(value);
    const auto tree = base::json::parse(text);
    ASSERT_TRUE(tree) << text;
    if (!tree->is_object() || tree->as_object().find("header") != nullptr) return;
    checked.insert(core::schema_id_of<T>);

    std::size_t before = t_allocations;
    const std::string written = core::codec::to_json_text(value);
    const std::size_t text_allocations = t_allocations - before;
    before = t_allocations;
    RecvOutcome recorded = recorded_value(value);
    const std::size_t recorded_allocations = t_allocations - before;

    ASSERT_TRUE(recorded && *recorded) << core::schema_id_of<T>;
    EXPECT_EQ((*recorded)->json, written) << core::schema_id_of<T>;
    const RecvOutcome read_back = recorded_message(core::schema_id_of<T>, written);
    ASSERT_TRUE(read_back && *read_back);
    EXPECT_EQ((*recorded)->source_timestamp_ns, (*read_back)->source_timestamp_ns)
        << core::schema_id_of<T>;
    EXPECT_FALSE((*recorded)->source_timestamp_ns.has_value()) << core::schema_id_of<T>;
    EXPECT_EQ(recorded_allocations, text_allocations)
        << "schema " << core::schema_id_of<T> << ": " << text;
  });
  // The two header-less types a teleoperation recording takes at its highest rates.
  EXPECT_TRUE(checked.contains(core::JointCommandFrame::kSchemaId));
  EXPECT_TRUE(checked.contains(core::FrameTransforms::kSchemaId));
}

}  // namespace
}  // namespace ovix::recording
