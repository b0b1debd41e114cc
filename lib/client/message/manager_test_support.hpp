#pragma once

// Shared by the message manager's tests: the request configurations they start from, a message
// manager over an in-memory link (`Link`) whose requests take either path, and the GET that
// they send with the fake device's answer to it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/message/manager.hpp"
#include "client/message/waiters.hpp"
#include "client/request_frames.hpp"
#include "client/runtime.hpp"
#include "client/testing/fake_link.hpp"

namespace ovix::client::message_testing {

using namespace std::chrono_literals;
using core::MsgType;
using testing::Bytes;
using testing::FakeDevice;
using testing::reply_to;
using testing::status_payload;

/// Retransmissions 40 ms apart, two of them; the requester waits at most 400 ms.
inline MessageConfig fast_config() {
  MessageConfig c;
  c.retry = RetryPolicy{RetryKind::Fixed, 0, 40, 2};
  c.request_timeout_ms = 400;
  c.retry_check_interval_ms = 10;
  return c;
}

/// No retransmission, and the requester waits 5 s: a request stays pending while a test acts.
inline MessageConfig patient_config() {
  MessageConfig c = fast_config();
  c.retry_enabled = false;
  c.request_timeout_ms = 5000;
  return c;
}

/// How a test's requests wait: on the runtime (`request`), or on the calling thread
/// (`request_blocking`, sent through the actor here: the fake link has no socket).
enum class RequestPath { Async, Blocking };

class Link {
 public:
  explicit Link(MessageConfig config = fast_config(), RequestPath path = RequestPath::Async,
                DatagramSocketRef socket = {})
      : runtime_(Runtime::create("msg-test", 2)),
        device_(std::make_shared<FakeDevice>()),
        path_(path) {
    messages_.emplace(MessageManager::create(runtime_->executor(),
                                             std::make_unique<testing::FakeLink>(device_), config,
                                             std::move(socket)));
  }
  // The actor is joined before its runtime stops: a task left parked on a stopped runtime is
  // never freed.
  ~Link() {
    EXPECT_TRUE(messages_->stop(2s));
    messages_.reset();
    runtime_->shutdown();
  }

  FakeDevice& device() { return *device_; }
  /// Holders of the fake device besides this link: the actor's transport while it runs.
  long device_holders() const { return device_.use_count() - 1; }
  MessageManager& messages() { return *messages_; }
  Result<core::Frame, ClientError> request(const core::Frame& frame) {
    return request(frame, path_);
  }
  Result<core::Frame, ClientError> request(const core::Frame& frame, RequestPath path) {
    if (path == RequestPath::Async) return block_on(*runtime_, messages_->request(frame));
    RequestWaiter waiter;
    auto view = messages_->request_blocking(frame, waiter, *runtime_);
    if (!view) return fail(view.error());
    core::Frame reply;
    reply.header = view->header;
    (void)reply.set_payload(view->payload);
    return reply;
  }
  Runtime& runtime() { return *runtime_; }
  std::future<Result<core::Frame, ClientError>> request_async(core::Frame frame) {
    return request_async(frame, path_);
  }
  std::future<Result<core::Frame, ClientError>> request_async(core::Frame frame, RequestPath path) {
    return std::async(std::launch::async, [this, frame, path] { return request(frame, path); });
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<FakeDevice> device_;
  RequestPath path_;
  std::optional<MessageManager> messages_;
};

inline core::Frame get_frame(std::uint16_t resource) {
  return build_get_frame(0x1001, 1, 0, resource).value();
}

/// Answers every GET with its resource id as a one-byte value.
inline std::vector<Bytes> answer_gets(const core::Frame& request) {
  if (request.header.msg_type != MsgType::GET) return {};
  const std::uint8_t resource = request.payload()[2];
  return {reply_to(request, MsgType::GET_RESP, status_payload(0, {resource, 0, resource}))};
}

/// A parameterised test's name suffix for its request path.
inline std::string path_name(const ::testing::TestParamInfo<RequestPath>& info) {
  return info.param == RequestPath::Async ? "Async" : "Blocking";
}

/// The next frame `socket` (a test's own, standing for the device) receives within `limit`, if
/// any.
inline std::optional<core::Frame> frame_received_within(asio::ip::udp::socket& socket,
                                                        std::chrono::milliseconds limit) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  std::array<std::uint8_t, core::kMaxFrameSize> buffer;
  const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  auto frame = core::Frame::decode(
      std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  if (!frame) return std::nullopt;
  return *frame;
}

}  // namespace ovix::client::message_testing
