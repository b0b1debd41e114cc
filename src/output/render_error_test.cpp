/*
 * Checks the exact text that error rendering sends to standard output and standard error in the
 * human, JSON and JSONL modes, along with the exit code that belongs to an error. The fixture
 * redirects both streams into strings, so a case renders an error and then compares what arrived.
 * Captured text accumulates, so a case that needs empty strings or a coloured standard error calls
 * `capture` again first.
 */
#include "output/render_error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"
#include "output/error_object.hpp"
#include "output/stream.hpp"

namespace ovix::cli {
namespace {

namespace json = base::json;

// Captures both streams; standard error is a colour terminal unless told otherwise.
class RenderErrorTest : public ::testing::Test {
 protected:
  void capture(bool err_colour) {
    // Ending the old captures also forgets the streams' recorded write errors and colour choices,
    // and detaches the strings before they are cleared.
    err_capture_.reset();
    out_capture_.reset();
    out_.clear();
    err_.clear();
    out_capture_.emplace(Stream::Stdout, out_, false, false);
    // One flag serves as both terminal and colour, so standard error is either a coloured terminal
    // or neither; standard output stays plain throughout.
    err_capture_.emplace(Stream::Stderr, err_, err_colour, err_colour);
  }
  void SetUp() override { capture(false); }
  std::string out_;
  std::string err_;
  // Declared after the strings, so the captures are destroyed first, while the buffers they point
  // to still exist.
  std::optional<StreamCapture> out_capture_;
  std::optional<StreamCapture> err_capture_;
};

CliError no_device() {
  // The shell adds the hint "ovix device list" to this error before rendering it.
  return CliError::make(CliErrorCode::DeviceNotFound, "no device found on the network")
      .with_hint("ovix device list");
}

TEST_F(RenderErrorTest, JsonModeWritesTheNineLineDocumentToStdoutOnly) {
  render_error(OutputMode::Json, no_device());
  EXPECT_EQ(out_,
            "{\n"
            "  \"error\": {\n"
            "    \"code\": 4,\n"
            "    \"hint\": \"ovix device list\",\n"
            "    \"kind\": \"unavailable\",\n"
            "    \"message\": \"no device found on the network\",\n"
            "    \"reason\": \"device_not_found\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(err_, "");
}

TEST_F(RenderErrorTest, JsonlModeWritesTheSameDocumentOnOneLine) {
  render_error(OutputMode::Jsonl, no_device());
  EXPECT_EQ(out_,
            "{\"error\":{\"code\":4,\"hint\":\"ovix device list\",\"kind\":\"unavailable\","
            "\"message\":\"no device found on the network\",\"reason\":\"device_not_found\"}}\n");
  EXPECT_EQ(err_, "");
}

TEST_F(RenderErrorTest, ToStderrSendsTheDocumentToStandardError) {
  render_error_to_stderr(OutputMode::Jsonl, CliError::make(CliErrorCode::PortInUse, "busy"));
  EXPECT_EQ(out_, "");
  // `hint` is written as an empty string when the error has none, whereas an absent `docs` is left
  // out.
  EXPECT_EQ(err_,
            "{\"error\":{\"code\":2,\"hint\":\"\",\"kind\":\"usage\",\"message\":\"busy\","
            "\"reason\":\"port_in_use\"}}\n");
}

TEST_F(RenderErrorTest, ObjectKeysFollowByteOrderWithDocsAndExtraFields) {
  CliError error = CliError::make(CliErrorCode::AccessNotSupported, "cannot get 'a.b'")
                       .with_docs("https://docs/x")
                       .with_extra("path", "a.b")
                       .with_extra("capabilities", json::Value::array({"set"}))
                       .with_extra("message", "replaced");
  // The extra `message` takes the place of the standard member instead of appearing twice, and
  // `capabilities` sorts ahead of `code` because "ca" comes before "co".
  EXPECT_EQ(json::to_compact(ErrorObject::to_value(error)),
            "{\"capabilities\":[\"set\"],\"code\":2,\"docs\":\"https://docs/x\",\"hint\":\"\","
            "\"kind\":\"usage\",\"message\":\"replaced\",\"path\":\"a.b\","
            "\"reason\":\"access_not_supported\"}");
  // The human form keeps the error's own message.
  capture(false);
  render_error(OutputMode::Human, error);
  // The extra fields get no line here, and without a hint there is no "hint:" line either.
  EXPECT_EQ(err_, "error: cannot get 'a.b'\ndocs: https://docs/x\n");
}

TEST_F(RenderErrorTest, OperationCancelledIsItsBareMessageOnStderrInEveryMode) {
  for (const OutputMode mode : {OutputMode::Human, OutputMode::Json, OutputMode::Jsonl}) {
    // Colour is on to show that this message gets neither a prefix nor styling.
    capture(true);
    const CliError error = CliError::make(CliErrorCode::OperationCancelled, "cancelled by user");
    EXPECT_FALSE(render_error_json(mode, error).has_value());
    render_error(mode, error);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "cancelled by user\n");
    EXPECT_EQ(exit_code_of_error(error), 0);
  }
  // The object can still be built for a cancelled operation; it is the rendering that leaves it
  // out. Its `kind` is null rather than a string.
  const ErrorObject object =
      ErrorObject::from_cli_error(CliError::make(CliErrorCode::OperationCancelled, "x"));
  EXPECT_EQ(json::to_compact(object.value()),
            "{\"code\":0,\"hint\":\"\",\"kind\":null,\"message\":\"x\","
            "\"reason\":\"operation_cancelled\"}");
}

TEST_F(RenderErrorTest, HumanModeWritesErrorHintDocsLinesOnStderr) {
  capture(true);
  render_error(OutputMode::Human, CliError::make(CliErrorCode::NoResponse, "device did not answer")
                                      .with_hint("ovix device list")
                                      .with_docs("https://docs/net"));
  EXPECT_EQ(out_, "");
  // Each prefix is closed by a reset before the space, so the styling cannot run on into the text.
  EXPECT_EQ(err_,
            "\x1b[38;5;9m\x1b[1merror:\x1b[0m device did not answer\n"
            "\x1b[2mhint:\x1b[0m ovix device list\n"
            "\x1b[2mdocs:\x1b[0m https://docs/net\n");
}

TEST_F(RenderErrorTest, HumanModeWithoutColourHasNoEscapesEvenFromDeviceText) {
  capture(false);
  // The message holds a raw escape byte that would clear a terminal; it has to come out as the
  // four visible characters \x1b.
  render_error(OutputMode::Human, CliError::make(CliErrorCode::SdkError, "device \x1b[2Jsays no"));
  EXPECT_EQ(err_, "error: device \\x1b[2Jsays no\n");
  EXPECT_EQ(err_.find('\x1b'), std::string::npos);
}

TEST_F(RenderErrorTest, ExitCodesFollowTheReason) {
  // The codes depend on the reason alone, so empty messages are enough here.
  EXPECT_EQ(exit_code_of_error(CliError::make(CliErrorCode::Interrupted, "")), 130);
  EXPECT_EQ(exit_code_of_error(CliError::make(CliErrorCode::InternalError, "")), 70);
  // The same 4 that the JSON documents of this error carry as `code`.
  EXPECT_EQ(exit_code_of_error(no_device()), 4);
}

}  // namespace
}  // namespace ovix::cli
