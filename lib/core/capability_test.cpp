/*
 * Checks the path limits of both record types, the exact bytes of both page kinds, and the errors
 * for malformed pages. Expected bytes are written out by hand, so a change of field order or width
 * shows up even if encoder and decoder change together. The two page builders below assemble raw
 * bytes, which lets the limit tests hold values that the encoders refuse or the records cannot
 * store.
 */
#include "core/capability.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"

namespace ovix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ResourceInfo, PathLimit) {
  const std::string exact(32, 'p');
  EXPECT_EQ(ResourceInfo::make(1, exact, 1, 278, 2).path.view(), exact);

  // A library prints nothing: the warning goes to the log.
  test::LogCapture log;
  // Capturing starts before make is called and ends right after it, so the comparison covers just
  // that call.
  testing::internal::CaptureStderr();
  ResourceInfo info = ResourceInfo::make(7, std::string(33, 'q'), 3, 20, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // ASSERT, because the lines below index the captured list.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, base::log::Level::Warn);
  EXPECT_EQ(log.lines()[0].target, "ovix_core");
  EXPECT_EQ(log.lines()[0].message, "ResourceInfo::new: path '" + std::string(33, 'q') +
                                        "' (len=33) exceeds 32 chars, storing empty");
  EXPECT_EQ(info.path.view(), "");
  EXPECT_EQ(info.resource_id, 7);
  EXPECT_EQ(info.access, 3);
  EXPECT_EQ(info.schema_id, 20);
  EXPECT_EQ(info.default_priority, 2);
  EXPECT_FALSE(info.internal);

  std::string wide;
  for (int i = 0; i < 11; ++i) wide += "四";  // 33 bytes in 11 characters
  // The limit counts bytes and not characters: 11 characters of 3 bytes make 33, one too many.
  EXPECT_EQ(ResourceInfo::make(1, wide, 0, 0, 0).path.view(), "");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[1].message.find("(len=33)"), std::string::npos);
}

TEST(NodeInfo, PathLimitAndAppend) {
  EXPECT_EQ(NodeInfo::make(3, 1, std::string(24, 'n')).path.size(), 24u);
  EXPECT_EQ(NodeInfo::make(3, 1, std::string(25, 'n')).path.view(), "");
  NodeInfo node = NodeInfo::make(1, 1, "");
  EXPECT_TRUE(node.path.append("finger/"));
  // "finger/" takes 7 bytes and 18 more make 25, over the limit of 24. The failed append must
  // leave the earlier text whole.
  EXPECT_FALSE(node.path.append(std::string(18, 'x')));
  EXPECT_EQ(node.path.view(), "finger/");
}

TEST(CapabilityPages, NodeTypesPageBytes) {
  NodeTypesPage page;
  page.total_count = 3;
  page.current_index = 1;
  ResourceInfo r = ResourceInfo::make(300, "state", 5, 278, 2);
  r.internal = true;
  page.node_types.push_back({4, {r}});
  Bytes bytes;
  encode_node_types_page(page, bytes);
  // Varints carry 7 bits a byte, low bits first: 300 is 2 * 128 + 44, so 0xAC (44 with the top bit
  // set) and 0x02. Likewise 278 is 2 * 128 + 22, giving 0x96 0x02.
  EXPECT_EQ(bytes, (Bytes{0x00, 0x03, 0x01, 0x01, 0x04, 0x01,         // head, 1 type, id, 1
                          0xAC, 0x02, 0x05, 's', 't', 'a', 't', 'e',  // id 300, path
                          0x05, 0x96, 0x02, 0x02, 0x01}));            // access, schema, prio
  EXPECT_EQ(decode_node_types_page(bytes).value(), page);
}

TEST(CapabilityPages, NodeListPageBytesAndLeadingNumberIgnored) {
  NodeListPage page{2, 0, {NodeInfo::make(0, 0, "/"), NodeInfo::make(5, 1, "f0")}};
  Bytes bytes;
  encode_node_list_page(page, bytes);
  EXPECT_EQ(bytes,
            (Bytes{0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x01, '/', 0x05, 0x01, 0x02, 'f', '0'}));
  bytes[0] = 0x85;  // any 16-bit number in front is ignored
  // Together 0x85 0x01 is the two-byte varint 5 + 128 = 133, in place of the single 0. The fields
  // behind it move by one byte and must still decode to the same page.
  bytes.insert(bytes.begin() + 1, 0x01);
  EXPECT_EQ(decode_node_list_page(bytes).value(), page);
}

Bytes node_page_with(std::size_t nodes, std::size_t path_len) {
  NodeListPage page{1, 0, {}};
  Bytes bytes;
  encode_node_list_page(page, bytes);
  // An empty page ends with its list count, 0, so the last byte can be overwritten. This gets a
  // count of 17 past the check in the encoder. Counts and lengths must stay below 128 to fit one
  // varint byte.
  bytes.back() = static_cast<std::uint8_t>(nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(i));
    bytes.push_back(1);
    bytes.push_back(static_cast<std::uint8_t>(path_len));
    bytes.insert(bytes.end(), path_len, 'a');
  }
  return bytes;
}

Bytes types_page_with(std::size_t path_len, std::uint8_t priority) {
  // Head, total 1, index 0, one type, type id 2, one resource, resource id 1, then the path
  // length. The path therefore starts at index 8, and the internal flag is the last byte; the
  // tests below patch both places.
  Bytes bytes = {0x00, 0x01, 0x00, 0x01, 0x02, 0x01, 0x01, static_cast<std::uint8_t>(path_len)};
  bytes.insert(bytes.end(), path_len, 'r');
  bytes.insert(bytes.end(), {0x01, 0x0C, priority, 0x00});
  return bytes;
}

TEST(CapabilityPages, ReadingLimits) {
  // Each limit is tried at its last good value and one above it.
  EXPECT_EQ(decode_node_list_page(node_page_with(16, 24)).value().nodes.size(), 16u);
  EXPECT_EQ(decode_node_list_page(node_page_with(17, 1)).error(), CompactError::Deserialize);
  EXPECT_EQ(decode_node_list_page(node_page_with(1, 25)).error(), CompactError::Deserialize);

  EXPECT_EQ(
      decode_node_types_page(types_page_with(32, 4)).value().node_types[0].resources[0].path.size(),
      32u);
  EXPECT_EQ(decode_node_types_page(types_page_with(33, 2)).error(), CompactError::Deserialize);
  EXPECT_EQ(decode_node_types_page(types_page_with(3, 5)).error(), CompactError::Deserialize);

  Bytes bad_bool = types_page_with(3, 2);
  bad_bool.back() = 2;
  EXPECT_EQ(decode_node_types_page(bad_bool).error(), CompactError::BadBool);
  Bytes bad_utf8 = types_page_with(1, 2);
  bad_utf8[8] = 0xFF;
  EXPECT_EQ(decode_node_types_page(bad_utf8).error(), CompactError::BadUtf8);
  Bytes truncated = types_page_with(3, 2);
  truncated.pop_back();
  EXPECT_EQ(decode_node_types_page(truncated).error(), CompactError::UnexpectedEnd);
  // 0xFF 0xFF 0x04 is 127 + 127 * 128 + 4 * 16384 = 81919, over 65535. The leading number is
  // ignored but must still fit 16 bits.
  Bytes overflow = {0xFF, 0xFF, 0x04, 0x01, 0x00, 0x00};
  EXPECT_EQ(decode_node_types_page(overflow).error(), CompactError::BadVarint);
}

}  // namespace
}  // namespace ovix::core
