/*
 * Pins the exact display and debug texts of recording errors, so that a changed word or escape
 * fails here. A table covers the kinds other than Sdk, a second test covers Sdk, whose texts come
 * from the error it holds, and a third checks how causes are joined. The expected system codes and
 * messages are those of Linux, as the generic category takes its texts from the C library.
 */
#include "recording/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ovix::recording {
namespace {

TEST(RecorderError, DisplayTextsAndDebugForms) {
  struct Case {
    RecorderError error;
    const char* message;
    const char* debug;
  };
  // The schema rows take an id through both bases: 330 is 1*256 + 4*16 + 10, so 0x014A; 7 shows
  // the zero padding, and 48879 fills all four digits as 0xBEEF. The encode row has quotes and a
  // line break in its text: message() passes them through raw, while debug() escapes them.
  const Case cases[] = {
      {RecorderError::invalid_config("no channels"), "invalid config: no channels",
       R"(InvalidConfig("no channels"))"},
      {RecorderError::channel_not_found("/tf"), "channel not found: /tf",
       R"(ChannelNotFound("/tf"))"},
      {RecorderError::duplicate_channel("/tf"), "duplicate channel: /tf",
       R"(DuplicateChannel("/tf"))"},
      {RecorderError::unsupported_schema(330), "unsupported schema: 0x014A",
       "UnsupportedSchema(330)"},
      {RecorderError::unsupported_schema(7), "unsupported schema: 0x0007", "UnsupportedSchema(7)"},
      {RecorderError::unsupported_schema(0xBEEF), "unsupported schema: 0xBEEF",
       "UnsupportedSchema(48879)"},
      {RecorderError::already_recording(), "already recording", "AlreadyRecording"},
      {RecorderError::not_recording(), "not recording", "NotRecording"},
      {RecorderError::disk_full("/data/run 1/rec.mcap"), "disk full: /data/run 1/rec.mcap",
       R"(DiskFull("/data/run 1/rec.mcap"))"},
      {RecorderError::io({ENOENT, std::generic_category()}), "IO error: No such file or directory",
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {RecorderError::io({ENOSPC, std::generic_category()}), "IO error: No space left on device",
       R"(Io(Os { code: 28, kind: StorageFull, message: "No space left on device" }))"},
      {RecorderError::mcap_write("writer has finished"), "MCAP write error: writer has finished",
       R"(McapWrite("writer has finished"))"},
      {RecorderError::mcap_finish("writer message count mismatch"),
       "MCAP finish error: writer message count mismatch",
       R"(McapFinish("writer message count mismatch"))"},
      {RecorderError::encode("bad \"quote\"\n"), "encode error: bad \"quote\"\n",
       R"(Encode("bad \"quote\"\n"))"},
      {RecorderError::channel_recorder("gave up"), "channel recorder error: gave up",
       R"(ChannelRecorder("gave up"))"},
      {RecorderError::encoder_panic("index out of range"),
       "encoder task panicked: index out of range", R"(EncoderPanic("index out of range"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // The free function must give the same text as the member.
    EXPECT_EQ(recorder_error_display(c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(RecorderError, SdkVariantShowsTheSdkErrorsOwnTexts) {
  const RecorderError error = RecorderError::sdk(sdk::SdkError::device_not_found());
  EXPECT_EQ(error.kind(), RecorderError::Kind::Sdk);
  EXPECT_EQ(error.message(), "SDK subscription error: Device not found");
  EXPECT_EQ(error.debug(), "Sdk(DeviceNotFound)");
  // ASSERT rather than EXPECT, since the next check dereferences the pointer.
  ASSERT_NE(error.sdk_error(), nullptr);
  EXPECT_EQ(*error.sdk_error(), sdk::SdkError::device_not_found());
  // An SDK error with fields of its own, to show that its whole debug form is nested inside
  // Sdk(...).
  const RecorderError with_payload =
      RecorderError::sdk(sdk::SdkError::execute_error("calibrate", 16649, "x"));
  EXPECT_EQ(with_payload.debug(),
            R"(Sdk(ExecuteError { operation: "calibrate", code: 16649, message: "x" }))");
}

TEST(RecorderError, ErrorChainTextJoinsEachCauseInTurn) {
  EXPECT_EQ(error_chain_text("failed to write to the output", {}), "failed to write to the output");
  EXPECT_EQ(error_chain_text("failed to write chunk",
                             {"failed to write to the output", "No space left on device"}),
            "failed to write chunk: failed to write to the output: No space left on device");
  // The system cause supplies the last part, here for EFBIG. The error further down is built
  // without a cause and keeps its text alone, with no trailing separator.
  const mcap::Error with_cause(mcap::Errc::Output, "failed to write to the output",
                               {EFBIG, std::generic_category()});
  EXPECT_EQ(error_chain_text(with_cause), "failed to write to the output: File too large");
  EXPECT_EQ(error_chain_text(mcap::Error(mcap::Errc::UnknownChannel, "unknown channel id 4")),
            "unknown channel id 4");
}

}  // namespace
}  // namespace ovix::recording
