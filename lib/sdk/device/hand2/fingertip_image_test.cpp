#include "sdk/device/hand2/fingertip_image.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A small JPEG-shaped stream: start, an APP0 segment, a start-of-frame segment of 48 x 32,
// some entropy bytes, end.
Bytes jpeg(std::uint16_t width, std::uint16_t height, std::size_t body = 10) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
  const Bytes sof = {0xFF,
                     0xC0,
                     0x00,
                     0x0B,
                     0x08,
                     std::uint8_t(height >> 8),
                     std::uint8_t(height),
                     std::uint8_t(width >> 8),
                     std::uint8_t(width),
                     0x01,
                     0x01,
                     0x11,
                     0x00};
  b.insert(b.end(), sof.begin(), sof.end());
  b.insert(b.end(), body, 0x55);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

TEST(JpegSize, Cases) {
  EXPECT_EQ(jpeg_size(jpeg(48, 32)), (JpegSize{48, 32}));
  const Bytes no_frame = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
  EXPECT_EQ(jpeg_size(no_frame), (JpegSize{}));
  const Bytes dht = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x07, 0, 0, 0x10, 0, 0x20, 0xFF, 0xD9};
  EXPECT_EQ(jpeg_size(dht), (JpegSize{}));  // C4 is no frame header
  const Bytes zero_length = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x00, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1};
  EXPECT_EQ(jpeg_size(zero_length), (JpegSize{}));
  const Bytes cut_frame = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00};
  EXPECT_EQ(jpeg_size(cut_frame), (JpegSize{}));
  const Bytes huge_length = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF};
  EXPECT_EQ(jpeg_size(huge_length), (JpegSize{}));
  EXPECT_EQ(jpeg_size({}), (JpegSize{}));
}

TEST(FingertipImages, SplitEndMarkerCompletesTheImage) {
  const Bytes image = jpeg(4, 3);
  FingertipImageAssembler a;
  const auto cut = image.size() - 1;  // FF in the first chunk, D9 in the second
  auto first = a.push(1, std::span(image).first(cut));
  EXPECT_FALSE(first.image);
  EXPECT_TRUE(a.in_progress());
  auto second = a.push(2, std::span(image).subspan(cut));
  ASSERT_TRUE(second.image);
  EXPECT_EQ(*second.image, image);
  EXPECT_FALSE(a.in_progress());
}

TEST(FingertipImages, BytesAfterAnEndMarkerAreDropped) {
  // One piece ends an image and starts the next: the next one's head is lost with everything
  // after the end marker, its later pieces have no start and are ignored, and a piece that
  // begins with a start marker assembles again.
  const Bytes one = jpeg(4, 3);
  const Bytes two = jpeg(5, 6);
  FingertipImageAssembler a;
  EXPECT_FALSE(a.push(1, std::span(one).first(8)).image);
  Bytes joined(one.begin() + 8, one.end());
  joined.insert(joined.end(), two.begin(), two.begin() + 8);
  auto first = a.push(2, joined);
  ASSERT_TRUE(first.image);
  EXPECT_EQ(*first.image, one);
  EXPECT_FALSE(a.in_progress());
  EXPECT_FALSE(a.push(3, std::span(two).subspan(8)).image);
  auto again = a.push(4, two);
  ASSERT_TRUE(again.image);
  EXPECT_EQ(*again.image, two);
}

TEST(FingertipImages, GapDropsThePartialImage) {
  const Bytes image = jpeg(4, 3);
  FingertipImageAssembler a;
  EXPECT_FALSE(a.push(5, std::span(image).first(6)).gap);
  EXPECT_FALSE(a.push(6, std::span(image).subspan(6, 6)).gap);
  auto gap = a.push(8, std::span(image).subspan(12));
  EXPECT_TRUE(gap.gap);
  EXPECT_FALSE(gap.image);  // a continuation without a start is dropped
  auto fresh = a.push(9, image);
  ASSERT_TRUE(fresh.image);
  EXPECT_EQ(*fresh.image, image);
}

TEST(FingertipImages, SizeBoundAndChunksWithoutStart) {
  FingertipImageAssembler a;
  EXPECT_FALSE(a.push(1, Bytes{0x11, 0x22}).image);
  EXPECT_FALSE(a.in_progress());
  EXPECT_FALSE(a.push(2, Bytes{}).image);

  // 6,912 bytes is the largest image; one more is discarded.
  Bytes exact = jpeg(1, 1, kMaxFingertipImage - jpeg(1, 1, 0).size());
  ASSERT_EQ(exact.size(), kMaxFingertipImage);
  auto ok = a.push(3, exact);
  ASSERT_TRUE(ok.image);
  Bytes over = jpeg(1, 1, kMaxFingertipImage + 1 - jpeg(1, 1, 0).size());
  auto head = a.push(4, std::span(over).first(100));
  EXPECT_FALSE(head.overflow);
  auto rest = a.push(5, std::span(over).subspan(100));
  EXPECT_TRUE(rest.overflow);
  EXPECT_FALSE(rest.image);
  EXPECT_FALSE(a.in_progress());

  // After a lag the next sequence number is not compared with anything.
  a.push(6, std::span(exact).first(10));
  a.lagged();
  EXPECT_FALSE(a.in_progress());
  EXPECT_FALSE(a.push(100, exact).gap);
}

}  // namespace
}  // namespace ovix::sdk
