/*
 * Checks that a JSON body arriving in pieces decodes whatever the piece size, that failures come
 * out with their exact error, and that the size cap holds to the byte. A scripted source hands out
 * a fixed text in short steps and can then fail. The cases run through json_from_stream, except
 * the endless body, which goes to read_body alone. Messages are compared whole, so a changed
 * wording or column breaks these tests.
 */
#include "core/codec/json_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/documents/release.hpp"

namespace ovix::core::codec {
namespace {

// A body handed out a few bytes at a time, optionally failing after it.
class FakeBody : public BodySource {
 public:
  FakeBody(std::string body, std::size_t step, std::optional<BodyError> failure = std::nullopt)
      : body_(std::move(body)), step_(step), failure_(std::move(failure)) {}

  Result<std::size_t, BodyError> read(std::span<char> buffer) override {
    ++reads_;
    // The failure comes once the whole text has been handed out, so read_body already holds a
    // partial body by then. Without a failure, `n` is 0 from here on, which read_body takes as the
    // end.
    if (pos_ == body_.size() && failure_) return fail(*failure_);
    const std::size_t n = std::min({buffer.size(), step_, body_.size() - pos_});
    std::copy_n(body_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

  std::size_t reads_ = 0;

 private:
  std::string body_;
  std::size_t step_;
  std::size_t pos_ = 0;
  std::optional<BodyError> failure_;
};

TEST(JsonFromStream, DecodesABodyInPieces) {
  const std::string text =
      R"({"tag_name":"v1.4.0","html_url":"https://h/v1.4.0","assets":[{"name":"a","size":5,)"
      R"("browser_download_url":"https://d/a"}],"author":{"id":1}})";
  for (std::size_t step : {1u, 3u, 1000u}) {
    FakeBody body(text, step);
    auto r = json_from_stream<documents::LatestRelease>(body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->tag_name, "v1.4.0");
    ASSERT_EQ(r->assets.size(), 1u);
    EXPECT_EQ(r->assets[0].size, 5u);
  }
}

TEST(JsonFromStream, Failures) {
  FakeBody bad(R"({"code":"x"})", 4);
  auto r = json_from_stream<documents::ApiResponse>(bad);
  ASSERT_FALSE(r);
  // The value "x" fills columns 9 to 11, and the error points at its closing quote.
  EXPECT_EQ(r.error(), (BodyError{BodyError::Kind::InvalidData,
                                  "Failed to read JSON: invalid type: string \"x\", expected i64 "
                                  "at line 1 column 11"}));

  FakeBody trailing(R"({"code":1} {})", 4);
  EXPECT_EQ(json_from_stream<documents::ApiResponse>(trailing).error().message,
            "Failed to read JSON: trailing characters at line 1 column 12");

  const BodyError timeout{BodyError::Kind::TimedOut, "operation timed out"};
  // The text stops inside the object, yet the source's own error comes back, because read_body
  // fails before anything is decoded.
  FakeBody slow(R"({"code":)", 2, timeout);
  EXPECT_EQ(json_from_stream<documents::ApiResponse>(slow).error(), timeout);

  FakeBody reset(R"({"code":)", 2, BodyError{BodyError::Kind::Other, "connection reset"});
  EXPECT_EQ(json_from_stream<documents::ApiResponse>(reset).error(),
            (BodyError{BodyError::Kind::InvalidData, "Failed to read JSON: connection reset"}));
}

TEST(JsonFromStream, BodySizeCap) {
  // Exactly at the cap is read; one byte more is refused before any decoding.
  const std::string at_cap = R"({"code":1,"msg":")" + std::string(100, 'x') + R"("})";
  FakeBody exact(at_cap, 7);
  auto ok = json_from_stream<documents::ApiResponse>(exact, at_cap.size());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->msg.size(), 100u);

  FakeBody over(at_cap + " ", 7);
  auto r = json_from_stream<documents::ApiResponse>(over, at_cap.size());
  ASSERT_FALSE(r);
  // The text around the 100 letters takes 19 bytes, 17 before and 2 after, so the cap is 119.
  EXPECT_EQ(r.error(), (BodyError{BodyError::Kind::InvalidData,
                                  "Failed to read JSON: body exceeds 119 bytes"}));

  // An endless body stops at the default cap.
  class Endless : public BodySource {
   public:
    Result<std::size_t, BodyError> read(std::span<char> buffer) override {
      std::fill(buffer.begin(), buffer.end(), ' ');
      total += buffer.size();
      return buffer.size();
    }
    std::size_t total = 0;
  } endless;
  auto e = read_body(endless);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Failed to read JSON: body exceeds 8388608 bytes");
  // 128 full chunks of 64 KiB bring the body to exactly the cap, which is still allowed; the last
  // read asks for the single byte that proves the excess.
  EXPECT_EQ(endless.total, kMaxJsonBodyBytes + 1);
}

}  // namespace
}  // namespace ovix::core::codec
