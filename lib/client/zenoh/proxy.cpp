#include "client/zenoh/proxy.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "client/retry.hpp"
#include "client/zenoh/keys.hpp"

namespace ovix::client::zenoh {
namespace {

constexpr auto kSlowRegistration = std::chrono::milliseconds(100);

/// The first answer to one query, or its end without one.
struct FirstAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<::ovix::zenoh::QueryReply> reply;
  bool ended = false;
};

}  // namespace

std::string ZenohProxyError::to_string() const {
  switch (kind) {
    case Kind::Query: return fmt::format("Zenoh query error: {}", text);
    case Kind::NoReply: return "No reply from Zenoh queryable";
    case Kind::Put: return fmt::format("Zenoh put error: {}", text);
    case Kind::Subscribe: return fmt::format("Zenoh subscribe error: {}", text);
  }
  return text;
}

ZenohProxy ZenohProxy::for_device(SessionHandle session, std::string_view serial_number) {
  ZenohProxy proxy;
  proxy.device_key = device_key_id(serial_number);
  proxy.session = std::move(session);
  return proxy;
}

std::chrono::milliseconds ZenohProxy::attempt_timeout(std::uint32_t attempt) const {
  return retry_delay({backoff ? RetryKind::Exponential : RetryKind::Fixed, max_timeout_ms,
                      base_timeout_ms, retries},
                     attempt);
}

Result<std::string, ZenohProxyError> ZenohProxy::query_with_retry(
    std::string_view selector, const std::optional<std::string>& payload,
    std::string_view label) const {
  const auto question = selector.find('?');
  const std::string_view key = selector.substr(0, question);
  const std::string_view parameters =
      question == std::string_view::npos ? std::string_view() : selector.substr(question + 1);
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh {} '{}' attempt {} of {} (previous: no reply)", label,
                     selector, std::uint64_t{attempt} + 1, std::uint64_t{retries} + 1);
    }
    auto answer = std::make_shared<FirstAnswer>();
    const auto issued_at = std::chrono::steady_clock::now();
    auto issued = session->get(
        key, parameters, payload, attempt_timeout(attempt),
        [answer](const ::ovix::zenoh::QueryReply& r) {
          std::lock_guard lock(answer->mu);
          if (!answer->reply) answer->reply = r;
          answer->cv.notify_all();
        },
        [answer] {
          std::lock_guard lock(answer->mu);
          answer->ended = true;
          answer->cv.notify_all();
        });
    const auto took = std::chrono::steady_clock::now() - issued_at;
    if (took >= kSlowRegistration) {
      OVIX_LOG_WARN(kProxyLogTarget,
                    "Zenoh {} '{}' query registration blocked for {} (synchronous section)", label,
                    selector, format_elapsed(took));
    }
    if (!issued) return fail(ZenohProxyError{ZenohProxyError::Kind::Query, issued.error()});
    std::unique_lock lock(answer->mu);
    answer->cv.wait(lock, [&] { return answer->reply.has_value() || answer->ended; });
    if (answer->reply) {
      if (answer->reply->ok) return answer->reply->payload;
      if (answer->reply->payload != kReplyTimeout) {
        return fail(ZenohProxyError{
            ZenohProxyError::Kind::Query,
            fmt::format("{} error: {}", label, base::decode_utf8_lossy(answer->reply->payload))});
      }
    }
    if (attempt >= retries) break;
  }
  return fail(ZenohProxyError{ZenohProxyError::Kind::NoReply, ""});
}

Result<std::string, ZenohProxyError> ZenohProxy::set(std::string_view path,
                                                     std::string payload) const {
  return query_with_retry(resource_key(device_key, path), std::move(payload), "SET");
}

}  // namespace ovix::client::zenoh
