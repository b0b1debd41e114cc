/*
 * Compares encoded texts with known results for every remainder of the length by three.
 */
#include "base/text/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace ovix::base {
namespace {

std::string encode(std::string_view s) {
  return base64_encode({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

TEST(Base64, StandardVectorsAndPadding) {
  // The last two rows use bytes above 0x7F, which need the unsigned view, and reach '+' and '/' in
  // the alphabet.
  struct {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\xfd", "//79"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ovix::base
