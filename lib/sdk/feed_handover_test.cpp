#include "sdk/feed_handover.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace ovix::sdk {
namespace {

/// One step of a handover: a later link's turn taken (`link` empty), or the message `byte`
/// delivered by the link of turn `link`.
struct Step {
  std::optional<std::uint64_t> link;
  std::uint8_t byte = 0;
};
constexpr Step kNextLink{};
constexpr Step on(std::uint64_t link, std::uint8_t byte) { return {link, byte}; }

TEST(FeedHandover, PassesEachMessageOnceInOrderAcrossTheLinks) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint8_t> passed;
  };
  const Case cases[] = {
      {"the later link repeats what the earlier passed on since it opened",
       {on(0, 1), on(0, 2), kNextLink, on(0, 3), on(0, 4), on(1, 3), on(1, 4), on(1, 5), on(0, 5),
        on(0, 6), on(1, 6)},
       {1, 2, 3, 4, 5, 6}},
      {"the later link delivers first: it takes over at once",
       {on(0, 1), kNextLink, on(1, 2), on(0, 2), on(0, 3), on(1, 3)},
       {1, 2, 3}},
      {"a message passed on before the later link opened is not a repeat",
       {on(0, 7), kNextLink, on(1, 7), on(1, 8)},
       {7, 7, 8}},
      {"equal messages: as many dropped as the overlap held",
       {on(0, 9), kNextLink, on(0, 9), on(0, 9), on(1, 9), on(1, 9), on(1, 9), on(1, 9)},
       {9, 9, 9, 9, 9}},
      {"a repeat out of its place ends the dropping",
       {kNextLink, on(0, 3), on(0, 4), on(0, 5), on(1, 4), on(1, 6), on(1, 7)},
       {3, 4, 5, 6, 7}},
      {"a third link after the second",
       {kNextLink, on(0, 1), on(1, 1), on(1, 2), kNextLink, on(1, 3), on(2, 3), on(2, 4), on(0, 4),
        on(1, 4)},
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedHandover handover;
    EXPECT_EQ(handover.next_turn(), 0u);
    std::vector<std::uint8_t> passed;
    for (const Step& step : c.steps) {
      if (!step.link) {
        handover.next_turn();
        continue;
      }
      // Each delivery a buffer of its own: a repeat is told by its bytes.
      auto message = std::make_shared<const std::vector<std::uint8_t>>(1, step.byte);
      if (handover.admit(*step.link, message)) passed.push_back(step.byte);
    }
    EXPECT_EQ(passed, c.passed);
  }
}

TEST(FeedHandover, RemembersNoMoreThanItsBoundWhileTheLaterLinkIsSilent) {
  // A later link that never delivers leaves the current one feeding, with a bounded memory of
  // what it passed on; once it delivers, it takes over at its first message not among them.
  FeedHandover handover;
  handover.next_turn();
  handover.next_turn();
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> sent;
  for (int i = 0; i < 2000; ++i) {
    auto message = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)});
    sent.push_back(message);
    EXPECT_TRUE(handover.admit(0, message));
  }
  long kept = 0;
  for (const auto& m : sent) kept += m.expired() ? 0 : 1;
  EXPECT_LE(kept, 256);
  EXPECT_GT(kept, 0);
  auto last = sent.back().lock();
  ASSERT_TRUE(last);
  EXPECT_FALSE(handover.admit(1, std::make_shared<const std::vector<std::uint8_t>>(*last)));
  EXPECT_TRUE(handover.admit(1, std::make_shared<const std::vector<std::uint8_t>>(2, 0xEE)));
  EXPECT_FALSE(handover.admit(0, std::make_shared<const std::vector<std::uint8_t>>(2, 0xEF)));
}

}  // namespace
}  // namespace ovix::sdk
