#include "client/zenoh/proxy.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <thread>

#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "client/retry.hpp"
#include "client/zenoh/capability_records.hpp"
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

/// Every answer to one query until its end.
struct AllAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<::ovix::zenoh::QueryReply> replies;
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

Result<std::vector<std::string>, ZenohProxyError> ZenohProxy::query_all_replies(
    const std::optional<std::string>& parameters) const {
  constexpr std::string_view kLabel = "capability reply";
  const std::string key = capability_key(device_key);
  const std::string selector = parameters ? key + "?" + *parameters : key;
  for (std::uint32_t attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) {
      OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh {} '{}' attempt {} of {} (previous: no reply)", kLabel,
                     selector, std::uint64_t{attempt} + 1, std::uint64_t{retries} + 1);
    }
    auto answers = std::make_shared<AllAnswers>();
    const auto issued_at = std::chrono::steady_clock::now();
    auto issued = session->get(
        key, parameters.value_or(""), std::nullopt, attempt_timeout(attempt),
        [answers](const ::ovix::zenoh::QueryReply& r) {
          std::lock_guard lock(answers->mu);
          answers->replies.push_back(r);
        },
        [answers] {
          std::lock_guard lock(answers->mu);
          answers->ended = true;
          answers->cv.notify_all();
        });
    const auto took = std::chrono::steady_clock::now() - issued_at;
    if (took >= kSlowRegistration) {
      OVIX_LOG_WARN(kProxyLogTarget,
                    "Zenoh {} '{}' query registration blocked for {} (synchronous section)", kLabel,
                    selector, format_elapsed(took));
    }
    if (!issued) return fail(ZenohProxyError{ZenohProxyError::Kind::Query, issued.error()});
    std::unique_lock lock(answers->mu);
    answers->cv.wait(lock, [&] { return answers->ended; });
    std::vector<std::string> set;
    bool truncated = false;
    for (const auto& r : answers->replies) {
      if (r.ok) {
        set.push_back(r.payload);
        continue;
      }
      if (r.payload == kReplyTimeout) {
        truncated = true;
        break;
      }
      return fail(ZenohProxyError{
          ZenohProxyError::Kind::Query,
          fmt::format("{} error: {}", kLabel, base::decode_utf8_lossy(r.payload))});
    }
    if (truncated) {
      OVIX_LOG_DEBUG(kProxyLogTarget,
                     "Zenoh {} '{}' truncated by per-attempt timeout after {} page(s); discarding "
                     "and retrying",
                     kLabel, selector, set.size());
      continue;
    }
    if (!set.empty()) return set;
  }
  return fail(ZenohProxyError{ZenohProxyError::Kind::NoReply, ""});
}

Result<std::string, ZenohProxyError> ZenohProxy::fetch_capability_page(std::string_view kind,
                                                                       std::uint8_t index) const {
  return query_with_retry(
      fmt::format("{}?kind={}&index={}", capability_key(device_key), kind, unsigned{index}),
      std::nullopt, "capability page");
}

Result<std::vector<std::string>, ZenohProxyError> ZenohProxy::fetch_capability_summary(
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds pause) const {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto summary = query_all_replies(std::string("kind=summary"));
    if (summary) return summary;
    auto full = query_all_replies(std::nullopt);
    if (full) return full;
    ZenohProxyError both{ZenohProxyError::Kind::Query,
                         fmt::format("summary failed: {}; no-param fallback failed: {}",
                                     summary.error().to_string(), full.error().to_string())};
    if (std::chrono::steady_clock::now() >= deadline) {
      OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh capability negotiation gave up after {} attempt(s)",
                     attempt);
      return fail(both);
    }
    OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh capability attempt {} failed: {}", attempt,
                   both.to_string());
    std::this_thread::sleep_for(pause);
  }
}

namespace {

/// Fetches every page of `kind`, reading each with `read` (which returns the page or its
/// reader error) and handing it to `take`.
template <class Page, class Read, class Take>
Result<void, std::string> fetch_pages(const ZenohProxy& proxy, std::string_view kind,
                                      std::uint8_t encoding, Read read, Take take) {
  std::uint32_t index = 0;
  while (true) {
    const auto asked = static_cast<std::uint8_t>(index);
    auto bytes = proxy.fetch_capability_page(kind, asked);
    if (!bytes) {
      return fail(fmt::format("Failed to get Zenoh capability {} page {}: {}", kind, index,
                              bytes.error().to_string()));
    }
    std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                       bytes->size());
    Result<Page, std::string> page = read(view, encoding);
    if (!page) {
      if (encoding == kPageEncodingJson) {
        return fail(fmt::format("Failed to parse Zenoh capability {} page {}: {}", kind, index,
                                page.error()));
      }
      return fail(fmt::format("Failed to parse Zenoh capability {} page {} as postcard: {}", kind,
                              index, page.error()));
    }
    if (page->current_index != asked) {
      return fail(fmt::format("Zenoh capability {} page index mismatch: requested {}, got {}",
                              kind, index, unsigned{page->current_index}));
    }
    const std::uint8_t total = page->total_count;
    take(std::move(*page));
    const std::uint32_t next = std::min<std::uint32_t>(index + 1, 255);
    if (total == 0 || next >= total || next == index) return {};
    index = next;
  }
}

}  // namespace

Result<CapabilityTable, ClientError> negotiate_zenoh_capabilities(
    const ZenohProxy& proxy, std::chrono::milliseconds capability_timeout,
    std::chrono::steady_clock::time_point deadline, ZenohCapabilityResponse* header) {
  const auto capped = std::clamp<std::chrono::milliseconds>(
      capability_timeout, std::chrono::milliseconds(1), std::chrono::milliseconds(1500));
  ZenohProxy summary_proxy = proxy;
  summary_proxy.backoff = false;
  summary_proxy.retries = 0;
  summary_proxy.base_timeout_ms = static_cast<std::uint64_t>(capped.count());
  const auto failed = [&](const std::string& text) -> Result<CapabilityTable, ClientError> {
    OVIX_LOG_WARN(kProxyLogTarget, "Zenoh capability negotiation failed: {}", text);
    if (std::chrono::steady_clock::now() >= deadline) return fail(ClientError::connection_timeout());
    return fail(ClientError::protocol(fmt::format("Failed to get Zenoh capabilities: {}", text)));
  };
  auto replies = summary_proxy.fetch_capability_summary(deadline, capped);
  if (!replies) return failed(replies.error().to_string());
  OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh capability pages received: {} page(s)", replies->size());
  auto merged = merge_capability_replies(*replies);
  if (!merged) return failed(merged.error());
  if (header != nullptr) {
    *header = *merged;
    header->resources.clear();
    header->nodes.clear();
  }
  if (!merged->flag) return build_capability_table_from_response(merged->resources, merged->nodes);
  const std::uint8_t encoding = *merged->flag;
  if (encoding != kPageEncodingJson && encoding != kPageEncodingCompact) {
    return failed(fmt::format("Unsupported Zenoh capability node_types page encoding {}",
                              unsigned{encoding}));
  }
  ZenohProxy page_proxy = proxy;
  page_proxy.backoff = false;
  page_proxy.base_timeout_ms = 1500;
  page_proxy.retries = 3;
  std::vector<NodeTypeDescription> types;
  std::vector<NodeDescription> nodes;
  auto got_types = fetch_pages<ZenohNodeTypePage>(
      page_proxy, "node_types", encoding, read_node_type_page, [&](ZenohNodeTypePage p) {
        std::move(p.node_types.begin(), p.node_types.end(), std::back_inserter(types));
      });
  if (!got_types) return failed(got_types.error());
  auto got_nodes = fetch_pages<ZenohNodeListPage>(
      page_proxy, "nodes", encoding, read_node_page, [&](ZenohNodeListPage p) {
        std::move(p.nodes.begin(), p.nodes.end(), std::back_inserter(nodes));
      });
  if (!got_nodes) return failed(got_nodes.error());
  if (std::chrono::steady_clock::now() > deadline) return failed("negotiation finished after the deadline");
  CapabilityTable table = build_capability_table(std::move(types), std::move(nodes));
  set_default_encodings(table);
  return table;
}

}  // namespace ovix::client::zenoh
