/*
 * Feeds encoded messages to the three stream handlers and checks what comes back: the decode
 * result, the tracked state, the text of the error-code log and the closing report. The log tests
 * first point the log directory at a temporary home, then drive the handler, and call
 * flush_error_code_log before they read the file or let the home go. The glove tests share a
 * registered set of SDK-raised codes with the handler, so a code can change between two messages.
 * Each of those tests registers its set under its own key.
 */
#include "sdk/faults/error_code_tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/compact/compact.hpp"
#include "sdk/device/glove/health_codes.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/telemetry/device_source/registries.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"
#include "support/bytes.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

// Builds the payload with the same encoder as the frame type, so on_message runs its real decoding
// path. Fields other than the uptime and the codes keep their defaults.
std::vector<std::uint8_t> codes_frame_bytes(std::vector<core::HmsErrorCode> codes) {
  core::HmsCodesFrame f;
  f.power_on_s = 30;
  f.codes = std::move(codes);
  return core::compact_to_bytes(f);
}

using test::occurrences;

TEST(HandCodeStream, RaiseAndClearLinesReachTheFile) {
  testing::TestHome home;
  ASSERT_TRUE(set_sdk_log_dir(home.path() / "logs"));
  // The line break in the label is deliberate: it has to come out escaped, or the newline count at
  // the end would exceed three.
  HandCodeStreamHandler handler("HAND-1\r\n");
  EXPECT_TRUE(handler.on_message(codes_frame_bytes({{7, 0x0091}})));
  const std::uint8_t junk[] = {0xFF, 0xFF};
  EXPECT_FALSE(handler.on_message(junk));
  EXPECT_EQ(handler.state().frames, 1u);  // an undecodable frame is not counted
  // These eight frames repeat a code that is already held, so they bring no transition and the
  // file keeps its single active line.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(handler.on_message(codes_frame_bytes({{7, 0x0091}})));
  EXPECT_TRUE(handler.on_message(codes_frame_bytes({})));
  flush_error_code_log(std::chrono::seconds(5));
  const std::string text = test::read_file(home.path() / "logs" / "error_codes.log");
  EXPECT_EQ(occurrences(text, "error-code stream attached"), 1u) << text;
  EXPECT_EQ(occurrences(text, "state=active error=01-07-0091(HostLinkLossHigh)"), 1u) << text;
  EXPECT_EQ(occurrences(text, "state=cleared error=01-07-0091"), 1u) << text;
  EXPECT_EQ(occurrences(text, "still active"), 0u);   // the summary never reaches the file
  EXPECT_EQ(occurrences(text, "HAND-1\\r\\n "), 3u);  // the device text stays on its line
  // One line each for attach, active and cleared.
  EXPECT_EQ(occurrences(text, "\n"), 3u);
}

TEST(GloveCodeStream, SdkRaisedCodesAppearAndExpire) {
  testing::TestHome home;
  ASSERT_TRUE(set_sdk_log_dir(home.path() / "logs"));
  auto raised = register_sdk_raised_codes("glove-t");
  GloveCodeStreamHandler handler("GLOVE", raised);
  core::HmsErrorHistory history;
  history.entries = {{4, 0x0001, false, 2, 1000, 2000, 3000}};
  // The history has to be seeded before the first message, because queued history events are
  // released only together with the attach event.
  handler.seed_history(core::compact_to_bytes(history));
  // The deadline lies 50 ms ahead and the sleep below lasts 60 ms, so the code is held for the
  // message and gone by the poll tick.
  raised->raise(2, 0x0003, SdkRaisedCodes::Clock::now() + std::chrono::milliseconds(50));
  EXPECT_TRUE(handler.on_message(codes_frame_bytes({})));
  // The device frame lists no codes, so this pair can only come from the SDK-raised set.
  EXPECT_EQ(active_code_list(handler.state()), (std::vector<CodePair>{{2, 0x0003}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  handler.on_poll_tick();
  EXPECT_TRUE(active_code_list(handler.state()).empty());
  flush_error_code_log(std::chrono::seconds(5));
  const std::string text = test::read_file(home.path() / "logs" / "error_codes.log");
  EXPECT_NE(text.find("GLOVE SPI_FLASH state=active error=11-02-0003"), std::string::npos) << text;
  EXPECT_NE(text.find("state=history error=11-04-0001"), std::string::npos) << text;
  EXPECT_NE(text.find("state=cleared error=11-02-0003"), std::string::npos) << text;
  remove_sdk_raised_codes("glove-t", raised);
}

TEST(GloveCodeStream, ACodeRaisedThroughTheHealthHandleStaysUntilCleared) {
  testing::TestHome home;
  ASSERT_TRUE(set_sdk_log_dir(home.path() / "logs"));
  // Registered with a serial as well, which is what the health handle below is looked up by.
  auto raised = register_sdk_raised_codes("glove-h", "SN-GLOVE-H");
  GloveCodeStreamHandler handler("GLOVE", raised);
  const HealthCodeHandle handle = health_code_handle("SN-GLOVE-H");
  ASSERT_TRUE(raise_part_code(handle, 20, 0x0003));
  EXPECT_TRUE(handler.on_message(codes_frame_bytes({})));
  EXPECT_EQ(active_code_list(handler.state()), (std::vector<CodePair>{{20, 0x0003}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  handler.on_poll_tick();
  EXPECT_EQ(active_code_list(handler.state()), (std::vector<CodePair>{{20, 0x0003}}));  // no expiry
  clear_part_code(handle, 20, 0x0003);
  // Clearing the code changes the shared set; the handler's state follows at the next tick.
  handler.on_poll_tick();
  EXPECT_TRUE(active_code_list(handler.state()).empty());
  remove_sdk_raised_codes("glove-h", raised);
  // Its lines are written while the home is there: the writer would make it again after.
  flush_error_code_log(std::chrono::seconds(5));
}

TEST(MtbdPeriodStream, DecodedFramesReachThePeriodSourceAndJunkIsSkipped) {
  const std::string sn = testing::fresh_serial("HAND-P-");
  register_mtbd_source(sn, 3, kHandReportKind);
  // The serial and the session stamp 3 match the registration above and the report lookups below.
  const MtbdPeriodStreamHandler handler(sn, {sn, 3});
  const std::uint8_t junk[] = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(handler.on_message(junk));
  EXPECT_FALSE(mtbd_closing_report(sn, 3));  // still no frame
  core::MtbdPeriodFrame frame;
  frame.power_on_s = 400;
  frame.power_on_total_s = 1'200;
  frame.last_fall_s = 100;
  EXPECT_TRUE(handler.on_message(core::compact_to_bytes(frame)));
  const auto closing = mtbd_closing_report(sn, 3);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->healthy_sec, 0u);  // the first frame is the latest: nothing since it
  // 1200 s of total power-on time make 20 minutes.
  EXPECT_EQ(closing->active_min, 20u);
}

}  // namespace
}  // namespace ovix::sdk
