// Recording a message whose text has no header (the hand's joint commands at 1 kHz, the glove's
// transforms) costs its text and nothing more, and a text written into a buffer given back costs
// nothing: this test binary counts every allocation made on the testing thread through the
// replaceable global operator new.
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

// Every message type: the text written into a recording's buffers is the type's compact text,
// with the same source time; once a buffer of that room has come back, writing the next one
// allocates nothing, for a message without a header or with the common frame header.
TEST(RecordedValueAllocations, ATextWrittenIntoABufferGivenBackIsTheSameAndAllocatesNothing) {
  std::set<core::SchemaId> without_parsing;
  core::for_each_type(core::SchemaTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T value{};
    const std::string text = core::codec::to_json_text(value);
    const RecvOutcome fresh = recorded_value(value);
    ASSERT_TRUE(fresh && *fresh) << core::schema_id_of<T>;

    PayloadBuffers buffers;
    RecvOutcome first = recorded_value(value, &buffers);
    ASSERT_TRUE(first && *first) << core::schema_id_of<T>;
    EXPECT_EQ((*first)->json, text) << core::schema_id_of<T>;
    // A text within the string's own room has no buffer to give back, nor needs one.
    const bool has_buffer = text.size() > std::string().capacity();
    buffers.give_back(std::move((*first)->json));
    ASSERT_EQ(buffers.held(), has_buffer ? 1u : 0u) << core::schema_id_of<T>;

    const std::size_t before = t_allocations;
    RecvOutcome again = recorded_value(value, &buffers);
    const std::size_t allocations = t_allocations - before;
    ASSERT_TRUE(again && *again) << core::schema_id_of<T>;
    EXPECT_EQ((*again)->json, text) << core::schema_id_of<T>;
    EXPECT_EQ((*again)->source_timestamp_ns, (*fresh)->source_timestamp_ns)
        << core::schema_id_of<T>;
    EXPECT_EQ(buffers.held(), 0u) << core::schema_id_of<T>;
    // The types whose source time does not come from parsing the text back.
    if constexpr (requires {
                    { value.header } -> std::same_as<const core::FrameHeader&>;
                  }) {
      without_parsing.insert(core::schema_id_of<T>);
      EXPECT_EQ(allocations, 0u) << "schema " << core::schema_id_of<T> << ": " << text;
    } else if constexpr (!kHasHeaderMember<T>) {
      without_parsing.insert(core::schema_id_of<T>);
      EXPECT_EQ(allocations, 0u) << "schema " << core::schema_id_of<T> << ": " << text;
    }
  });
  EXPECT_TRUE(without_parsing.contains(core::JointCommandFrame::kSchemaId));
  EXPECT_TRUE(without_parsing.contains(core::FrameTransforms::kSchemaId));
  EXPECT_TRUE(without_parsing.contains(core::JointStateFrame::kSchemaId));
}

// The buffers keep what comes back up to their bounds: an empty or an oversized text is freed,
// and no more than `kKept` are held.
TEST(RecordedValueAllocations, TheBuffersKeepAtMostTheirNumberOfBuffersOfBoundedRoom) {
  PayloadBuffers buffers;
  EXPECT_TRUE(buffers.take().empty());
  buffers.give_back(std::string());
  EXPECT_EQ(buffers.held(), 0u);
  buffers.give_back(std::string(PayloadBuffers::kLargest + 1, 'x'));
  EXPECT_EQ(buffers.held(), 0u);
  std::string kept(100, 'x');
  const std::size_t room = kept.capacity();
  buffers.give_back(std::move(kept));
  ASSERT_EQ(buffers.held(), 1u);
  const std::string taken = buffers.take();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.capacity(), room);
  for (std::size_t i = 0; i < PayloadBuffers::kKept + 5; ++i)
    buffers.give_back(std::string(100, 'y'));
  EXPECT_EQ(buffers.held(), PayloadBuffers::kKept);
}

}  // namespace
}  // namespace ovix::recording
