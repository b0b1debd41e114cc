/*
 * Checks the conversion of client errors into SDK errors and the session test that reads its
 * result. Tables pair a client error with the outcome it must give, and a loop passes each row
 * through `from_client_error`, printing the input when a row fails. The first table covers
 * protocol texts, where a status has to be parsed out of a string; the second covers the other
 * client variants. The last test chains the conversion with `says_session_gone`, then builds SDK
 * errors by hand so that text and status can disagree.
 */
#include "sdk/client_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovix::sdk {
namespace {

using client::ClientError;
using client::SessionError;

// The variant and, as `device_status`, the status read from the text: the status travels with
// every result that was a device's answer, also one that became `Internal`.
TEST(FromClientError, ProtocolTextsGiveBackTheDeviceStatus) {
  using core::StatusCode;
  // `text` is the bare argument of `ClientError::protocol`; the "Protocol error: " that the
  // display text puts in front is not part of it.
  struct Case {
    std::string text;
    SdkError expected;
  };
  // The fallback result carries the display text, so "Server error: 23" is expected as "Protocol
  // error: Server error: 23". Rows with a distinct variant that takes a message expect the text
  // unprefixed, exactly as it was passed in.
  auto internal = [](const std::string& text) {
    return SdkError::internal("Protocol error: " + text);
  };
  const std::string busy = "Server error: 12";
  // The numbered form counts only as a plain decimal that ends the text: "012", "+12" and "12 "
  // give no status, nor do the numbers 23 and 70000. The named form needs four hex digits, in
  // either case, and a name that agrees with them: "Timeout (0x0003)" is rejected because 3
  // belongs to "Resource not found". Status 7 is recognised yet has no SDK variant of its own, so
  // it stays `Internal` with the status attached. "Zenoh query error" rows may pick a variant, but
  // they expect no `device_status`.
  const Case cases[] = {
      {busy, SdkError::resource_busy(busy).with_device_status(StatusCode::DeviceBusy)},
      {"Protocol error: " + busy, SdkError::resource_busy("Protocol error: " + busy)
                                      .with_device_status(StatusCode::DeviceBusy)},
      {"Server error: 012", internal("Server error: 012")},
      {"Server error: +12", internal("Server error: +12")},
      {"Server error: 12 ", internal("Server error: 12 ")},
      {"Server error: 23", internal("Server error: 23")},
      {"Server error: 70000", internal("Server error: 70000")},
      {"Server error: ", internal("Server error: ")},
      {"Server error: 2",
       SdkError::invalid_data("Server error: 2").with_device_status(StatusCode::InvalidArgument)},
      {"Server error: 3", SdkError::path_not_found("Server error: 3")
                              .with_device_status(StatusCode::ResourceNotFound)},
      {"Server error: 4", SdkError::access_denied("Server error: 4", "requested")
                              .with_device_status(StatusCode::AccessDenied)},
      {"Server error: 5", SdkError::operation_timeout().with_device_status(StatusCode::Timeout)},
      {"Server error: 19",
       SdkError::session_already_exists().with_device_status(StatusCode::SessionAlreadyExists)},
      {"Server error: 21",
       SdkError::node_offline("Server error: 21").with_device_status(StatusCode::NodeOffline)},
      {"Server error: 22",
       SdkError::storage("Server error: 22").with_device_status(StatusCode::StorageError)},
      {"Server error: 7",
       internal("Server error: 7").with_device_status(StatusCode::SessionExpired)},
      {"Device returned error: Device busy (0x000c)",
       SdkError::resource_busy("Device returned error: Device busy (0x000c)")
           .with_device_status(StatusCode::DeviceBusy)},
      {"Device returned error: Device busy (0x000C)",
       SdkError::resource_busy("Device returned error: Device busy (0x000C)")
           .with_device_status(StatusCode::DeviceBusy)},
      {"Device returned error: Device busy (0xC)",
       internal("Device returned error: Device busy (0xC)")},
      {"Device returned error: Device busy (0x000c) ",
       internal("Device returned error: Device busy (0x000c) ")},
      {"Device returned error: Resource not found (0x0003)",
       SdkError::path_not_found("Device returned error: Resource not found (0x0003)")
           .with_device_status(StatusCode::ResourceNotFound)},
      {"Device returned error: Invalid session (0x0012)",
       internal("Device returned error: Invalid session (0x0012)")
           .with_device_status(StatusCode::InvalidSession)},
      {"Device returned error: Timeout (0x0003)",
       internal("Device returned error: Timeout (0x0003)")},
      {"Device returned error: Device busy (0x000c) (0x000c)",
       internal("Device returned error: Device busy (0x000c) (0x000c)")},
      {"Zenoh query error: get failed: Busy",
       SdkError::resource_busy("Zenoh query error: get failed: Busy")},
      {"Zenoh query error: get failed: busy", internal("Zenoh query error: get failed: busy")},
      {"Zenoh query error: Busy", internal("Zenoh query error: Busy")},
      {"Zenoh query error: SET error: set failed: Timeout", SdkError::operation_timeout()},
      {"Zenoh query error: GET error: get failed: AccessDenied",
       SdkError::access_denied("Zenoh query error: GET error: get failed: AccessDenied",
                               "requested")},
      {"get failed: Busy", internal("get failed: Busy")},
      {"", SdkError::internal("Protocol error: ")},
  };
  for (const Case& c : cases) {
    const SdkError got = from_client_error(ClientError::protocol(c.text));
    EXPECT_EQ(got, c.expected) << c.text;
    // The status is compared separately so that the check does not depend on what `==` covers. It
    // also works in the negative: "Server error: 23" must come back with no status at all.
    EXPECT_EQ(got.device_status(), c.expected.device_status()) << c.text;
  }
  // The status shows in neither the display text nor the debug form.
  const SdkError busy_answer = from_client_error(ClientError::protocol(busy));
  // The right-hand side is built without a status, so equal texts prove that attaching one changes
  // nothing printed. Code that needs the status has to ask `device_status()`.
  EXPECT_EQ(busy_answer.message(), SdkError::resource_busy(busy).message());
  EXPECT_EQ(busy_answer.debug(), SdkError::resource_busy(busy).debug());
}

// Covers errors that are not protocol texts. Payloads with a matching SDK field must survive, such
// as the count 2 and list "a, b", or the clock jump's -5 and 7 in that order. Others are dropped
// or added: the serial "SN1" disappears in `device_not_found`, and a deserialize error gains "from
// client". The closing rows have no SDK counterpart and must keep their wording inside `Internal`,
// except that a session error's not-established and already-exists kinds do have one.
TEST(FromClientError, VariantMap) {
  struct Case {
    ClientError in;
    SdkError expected;
  };
  const Case cases[] = {
      {ClientError::device_not_found(), SdkError::device_not_found()},
      {ClientError::sn_not_found("SN1"), SdkError::device_not_found()},
      {ClientError::multiple_devices_found(2, "a, b"), SdkError::multiple_devices_found(2, "a, b")},
      {ClientError::connection_timeout(), SdkError::connection_timeout()},
      {ClientError::operation_timeout(), SdkError::operation_timeout()},
      {ClientError::disconnected(), SdkError::disconnected()},
      {ClientError::schema_mismatch(0x0144, 0x8009, "p"),
       SdkError::schema_mismatch(0x0144, 0x8009, "p")},
      {ClientError::path_not_found("/x"), SdkError::path_not_found("/x")},
      {ClientError::deserialize_error(), SdkError::deserialize_error("from client")},
      {ClientError::serialize_error(), SdkError::serialize_error()},
      {ClientError::no_data(), SdkError::no_data()},
      {ClientError::clock_jump(-5, 7), SdkError::clock_jump(-5, 7)},
      {ClientError::invalid_config("c"), SdkError::invalid_config("c")},
      {ClientError::unsupported("u"), SdkError::unsupported_operation("u")},
      {ClientError(SessionError::not_established()), SdkError::disconnected()},
      {ClientError(SessionError::already_exists()), SdkError::session_already_exists()},
      {ClientError(SessionError::heartbeat_timeout()),
       SdkError::internal("Session error: Heartbeat timeout")},
      {ClientError::lagged(5), SdkError::internal("Subscription lagged by 5 messages")},
      {ClientError::stream_not_found(), SdkError::internal("Stream not found")},
      {ClientError(client::TransportError::send_failed()),
       SdkError::internal("Transport error: Send failed")},
      {ClientError::current_thread_runtime_not_supported(),
       SdkError::internal("Sync API not supported in current-thread runtime. Please use async API "
                          "instead.")},
  };
  // The conversion takes its argument by value, so the row is copied and `c.in` is still intact
  // for the failure message.
  for (const Case& c : cases) EXPECT_EQ(from_client_error(c.in), c.expected) << c.in.debug();
}

// The device's answer that it holds no session of the sender, as the client hands it on (the
// status's display text, or the numbered form, once wrapped or not) and nothing else: not
// another status, not a text that only looks alike, not a lost link.
TEST(FromClientError, ASessionGoneAnswerIsToldApart) {
  using client::ProtocolError;
  // `gone` is the expected answer after conversion, not a property of the client error itself.
  struct Case {
    ClientError in;
    bool gone;
  };
  // The false rows mark the borders of the rule. "017" fails on its leading zero, and "Session
  // expired (0x0011)" fails because 0x0011 is 17 while that name belongs to status 7. A
  // disconnected client or a session never established also ends in false: no device answered, so
  // there is no status to read.
  const Case cases[] = {
      {ProtocolError::server_error(7), true},
      {ProtocolError::server_error(17), true},
      {ProtocolError::server_error(18), true},
      {ClientError::protocol("Server error: 17"), true},
      {ClientError::protocol("Protocol error: Device returned error: Invalid session (0x0012)"),
       true},
      {ProtocolError::server_error(19), false},  // a session already there
      {ProtocolError::server_error(12), false},
      {ProtocolError::server_error(1), false},
      {ClientError::protocol("Server error: 017"), false},
      {ClientError::protocol("Device returned error: Session expired (0x0011)"), false},
      {ClientError::protocol("Zenoh query error: get failed: Busy"), false},
      {ClientError::disconnected(), false},
      {ClientError(SessionError::not_established()), false},
  };
  for (const Case& c : cases) {
    // Statuses 7 and 18 become plain `Internal` errors, so this passes only if the conversion
    // keeps the status next to the variant.
    EXPECT_EQ(says_session_gone(from_client_error(c.in)), c.gone) << c.in.debug();
  }
  // The status the error carries decides, not its text: an error that was no device's answer
  // says nothing of the session whatever it reads, and one that was says it whatever it reads.
  EXPECT_FALSE(says_session_gone(SdkError::internal("Server error: 17")));
  // This is the very text the conversion produces for status 17, only without the status. A check
  // that searched the message would wrongly answer true here.
  EXPECT_FALSE(says_session_gone(SdkError::internal("Protocol error: Server error: 17")));
  EXPECT_FALSE(says_session_gone(
      SdkError::internal("Protocol error: Protocol error: Device returned error: Invalid "
                         "session (0x0012)")));
  // The reverse case: nothing in the text mentions a session, and the attached status alone makes
  // the answer true.
  EXPECT_TRUE(says_session_gone(
      SdkError::internal("a reworded text").with_device_status(core::StatusCode::SessionNotFound)));
  // Text and status contradict each other: the text reads 17, the attached status is 19, and the
  // status wins.
  EXPECT_FALSE(says_session_gone(SdkError::internal("Protocol error: Server error: 17")
                                     .with_device_status(core::StatusCode::SessionAlreadyExists)));
}

}  // namespace
}  // namespace ovix::sdk
