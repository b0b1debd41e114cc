#include "client/zenoh/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "client/blocking_work.hpp"
#include "client/retry.hpp"
#include "client/zenoh/capability_records.hpp"
#include "client/zenoh/keys.hpp"

namespace ovix::client::zenoh {
namespace {

constexpr auto kSlowRegistration = std::chrono::milliseconds(100);

using ::ovix::zenoh::QueryReply;

/// What one query gave: its answers (only the first, when only the first was asked for), or
/// the session's refusal to issue it.
struct Gathered {
  std::optional<std::string> refused;
  std::vector<QueryReply> replies;
};

/// One query in flight: the session's callbacks (on its I/O thread) gather the answers and
/// hand them, once, to the waiting task on its own executor. The work guard keeps that
/// executor's context running until the task has resumed.
template <class Handler, class Guard>
class PendingQuery : public std::enable_shared_from_this<PendingQuery<Handler, Guard>> {
 public:
  PendingQuery(Handler handler, Guard guard, bool first_only)
      : handler_(std::move(handler)), guard_(std::move(guard)), first_only_(first_only) {}

  void answer(const QueryReply& reply) {
    std::unique_lock lock(mu_);
    if (!handler_) return;
    gathered_.replies.push_back(reply);
    if (first_only_) complete(lock);
  }
  void end() {
    std::unique_lock lock(mu_);
    if (handler_) complete(lock);
  }
  void refuse(std::string why) {
    std::unique_lock lock(mu_);
    gathered_.refused = std::move(why);
    if (handler_) complete(lock);
  }
  /// The waiting task gave up: it resumes at once, refused, and lets go of its executor; the
  /// session's later answers find nobody waiting.
  void cancel() {
    std::unique_lock lock(mu_);
    if (!handler_) return;
    gathered_.refused = "cancelled";
    complete(lock);
  }

 private:
  // Hands the answer to the waiting task's executor. The post touches that executor's context
  // until it returns, and once the answer runs the task may end and its runtime be destroyed:
  // so the answer first takes the mutex held here across the post, and the work guard travels
  // with it and ends on the task's executor.
  void complete(std::unique_lock<std::mutex>& lock) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    Gathered gathered = std::move(gathered_);
    Guard guard = std::move(guard_);
    auto executor = guard.get_executor();
    asio::post(executor, [self = this->shared_from_this(), handler = std::move(handler),
                          gathered = std::move(gathered), guard = std::move(guard)]() mutable {
      { std::lock_guard posted(self->mu_); }
      std::move(handler)(std::move(gathered));
      guard.reset();
    });
    lock.unlock();
  }

  std::mutex mu_;
  std::optional<Handler> handler_;
  Gathered gathered_;
  Guard guard_;
  bool first_only_;
};

/// Issues one query and waits, without holding a thread, for its first answer (`first_only`)
/// or for all of them; a registration that took 100 ms or more is logged. Cancelling the wait
/// (through asio, e.g. the losing side of `||`) ends it at once as refused.
asio::awaitable<Gathered> ask(const SessionHandle& session, std::string_view selector,
                              const std::optional<std::string>& payload,
                              std::chrono::milliseconds timeout, bool first_only,
                              std::string_view label) {
  const auto question = selector.find('?');
  const std::string_view key = selector.substr(0, question);
  const std::string_view parameters =
      question == std::string_view::npos ? std::string_view() : selector.substr(question + 1);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Gathered)>(
      [&](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_shared<PendingQuery<decltype(handler), decltype(guard)>>(
            std::move(handler), std::move(guard), first_only);
        if (slot.is_connected()) {
          // Emitted on the waiting task's own executor; the query may have ended meanwhile.
          slot.assign([weak = std::weak_ptr(pending)](asio::cancellation_type) {
            if (auto p = weak.lock()) p->cancel();
          });
        }
        const auto issued_at = std::chrono::steady_clock::now();
        auto issued = session->get(
            key, parameters, payload, timeout,
            [pending](const QueryReply& r) { pending->answer(r); }, [pending] { pending->end(); });
        const auto took = std::chrono::steady_clock::now() - issued_at;
        if (took >= kSlowRegistration) {
          OVIX_LOG_WARN(kProxyLogTarget,
                        "Zenoh {} '{}' query registration blocked for {} (synchronous section)",
                        label, selector, format_elapsed(took));
        }
        if (!issued) pending->refuse(issued.error());
      },
      asio::use_awaitable);
}

ZenohProxyError query_error(std::string_view label, const std::string& payload) {
  return {ZenohProxyError::Kind::Query,
          fmt::format("{} error: {}", label, base::decode_utf8_lossy(payload))};
}

}  // namespace

std::string ZenohProxyError::to_string() const {
  switch (kind) {
    case Kind::Query:
      return fmt::format("Zenoh query error: {}", text);
    case Kind::NoReply:
      return "No reply from Zenoh queryable";
    case Kind::Put:
      return fmt::format("Zenoh put error: {}", text);
    case Kind::Subscribe:
      return fmt::format("Zenoh subscribe error: {}", text);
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

asio::awaitable<Result<std::string, ZenohProxyError>> ZenohProxy::async_query_with_retry(
    std::string selector, std::optional<std::string> payload, std::string label) const {
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh {} '{}' attempt {} of {} (previous: no reply)", label,
                     selector, std::uint64_t{attempt} + 1, std::uint64_t{retries} + 1);
    }
    Gathered got = co_await ask(session, selector, payload, attempt_timeout(attempt), true, label);
    if (got.refused) co_return fail(ZenohProxyError{ZenohProxyError::Kind::Query, *got.refused});
    if (!got.replies.empty()) {
      const QueryReply& first = got.replies.front();
      if (first.ok) co_return first.payload;
      if (first.payload != kReplyTimeout) co_return fail(query_error(label, first.payload));
    }
    if (attempt >= retries) break;
  }
  co_return fail(ZenohProxyError{ZenohProxyError::Kind::NoReply, ""});
}

Result<std::string, ZenohProxyError> ZenohProxy::query_with_retry(
    std::string_view selector, const std::optional<std::string>& payload,
    std::string_view label) const {
  return run_to_completion(
      async_query_with_retry(std::string(selector), payload, std::string(label)));
}

asio::awaitable<Result<std::string, ZenohProxyError>> ZenohProxy::async_set(
    std::string path, std::string payload) const {
  co_return co_await async_query_with_retry(resource_key(device_key, path), std::move(payload),
                                            "SET");
}

Result<std::string, ZenohProxyError> ZenohProxy::set(std::string_view path,
                                                     std::string payload) const {
  return run_to_completion(async_set(std::string(path), std::move(payload)));
}

asio::awaitable<Result<std::vector<std::string>, ZenohProxyError>>
ZenohProxy::async_query_all_replies(std::optional<std::string> parameters) const {
  constexpr std::string_view kLabel = "capability reply";
  const std::string key = capability_key(device_key);
  const std::string selector = parameters ? key + "?" + *parameters : key;
  for (std::uint32_t attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) {
      OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh {} '{}' attempt {} of {} (previous: no reply)", kLabel,
                     selector, std::uint64_t{attempt} + 1, std::uint64_t{retries} + 1);
    }
    Gathered got =
        co_await ask(session, selector, std::nullopt, attempt_timeout(attempt), false, kLabel);
    if (got.refused) co_return fail(ZenohProxyError{ZenohProxyError::Kind::Query, *got.refused});
    std::vector<std::string> set;
    bool truncated = false;
    for (const auto& r : got.replies) {
      if (r.ok) {
        set.push_back(r.payload);
        continue;
      }
      if (r.payload == kReplyTimeout) {
        truncated = true;
        break;
      }
      co_return fail(query_error(kLabel, r.payload));
    }
    if (truncated) {
      OVIX_LOG_DEBUG(kProxyLogTarget,
                     "Zenoh {} '{}' truncated by per-attempt timeout after {} page(s); discarding "
                     "and retrying",
                     kLabel, selector, set.size());
      continue;
    }
    if (!set.empty()) co_return set;
  }
  co_return fail(ZenohProxyError{ZenohProxyError::Kind::NoReply, ""});
}

Result<std::vector<std::string>, ZenohProxyError> ZenohProxy::query_all_replies(
    const std::optional<std::string>& parameters) const {
  return run_to_completion(async_query_all_replies(parameters));
}

asio::awaitable<Result<std::string, ZenohProxyError>> ZenohProxy::async_fetch_capability_page(
    std::string kind, std::uint8_t index) const {
  co_return co_await async_query_with_retry(
      fmt::format("{}?kind={}&index={}", capability_key(device_key), kind, unsigned{index}),
      std::nullopt, "capability page");
}

Result<std::string, ZenohProxyError> ZenohProxy::fetch_capability_page(std::string_view kind,
                                                                       std::uint8_t index) const {
  return run_to_completion(async_fetch_capability_page(std::string(kind), index));
}

asio::awaitable<Result<std::vector<std::string>, ZenohProxyError>>
ZenohProxy::async_fetch_capability_summary(std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds pause) const {
  asio::steady_timer pause_timer(co_await asio::this_coro::executor);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto summary = co_await async_query_all_replies(std::string("kind=summary"));
    if (summary) co_return summary;
    auto full = co_await async_query_all_replies(std::nullopt);
    if (full) co_return full;
    ZenohProxyError both{ZenohProxyError::Kind::Query,
                         fmt::format("summary failed: {}; no-param fallback failed: {}",
                                     summary.error().to_string(), full.error().to_string())};
    if (std::chrono::steady_clock::now() >= deadline) {
      OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh capability negotiation gave up after {} attempt(s)",
                     attempt);
      co_return fail(both);
    }
    OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh capability attempt {} failed: {}", attempt,
                   both.to_string());
    pause_timer.expires_after(pause);
    co_await pause_timer.async_wait(asio::use_awaitable);
  }
}

Result<std::vector<std::string>, ZenohProxyError> ZenohProxy::fetch_capability_summary(
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds pause) const {
  return run_to_completion(async_fetch_capability_summary(deadline, pause));
}

namespace {

/// Fetches every page of `kind`, reading each with `read` (which returns the page or its
/// reader error) and handing it to `take`.
template <class Page, class Read, class Take>
asio::awaitable<Result<void, std::string>> fetch_pages(const ZenohProxy& proxy, std::string kind,
                                                       std::uint8_t encoding, Read read,
                                                       Take take) {
  std::uint32_t index = 0;
  while (true) {
    const auto asked = static_cast<std::uint8_t>(index);
    auto bytes = co_await proxy.async_fetch_capability_page(kind, asked);
    if (!bytes) {
      co_return fail(fmt::format("Failed to get Zenoh capability {} page {}: {}", kind, index,
                                 bytes.error().to_string()));
    }
    std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                       bytes->size());
    Result<Page, std::string> page = read(view, encoding);
    if (!page) {
      if (encoding == kPageEncodingJson) {
        co_return fail(fmt::format("Failed to parse Zenoh capability {} page {}: {}", kind, index,
                                   page.error()));
      }
      co_return fail(fmt::format("Failed to parse Zenoh capability {} page {} as postcard: {}",
                                 kind, index, page.error()));
    }
    if (page->current_index != asked) {
      co_return fail(fmt::format("Zenoh capability {} page index mismatch: requested {}, got {}",
                                 kind, index, unsigned{page->current_index}));
    }
    const std::uint8_t total = page->total_count;
    take(std::move(*page));
    const std::uint32_t next = std::min<std::uint32_t>(index + 1, 255);
    if (total == 0 || next >= total || next == index) co_return Result<void, std::string>{};
    index = next;
  }
}

}  // namespace

asio::awaitable<Result<CapabilityTable, ClientError>> async_negotiate_zenoh_capabilities(
    ZenohProxy proxy, std::chrono::milliseconds capability_timeout,
    std::chrono::steady_clock::time_point deadline, ZenohCapabilityResponse* header) {
  const auto capped = std::clamp<std::chrono::milliseconds>(
      capability_timeout, std::chrono::milliseconds(1), std::chrono::milliseconds(1500));
  ZenohProxy summary_proxy = proxy;
  summary_proxy.backoff = false;
  summary_proxy.retries = 0;
  summary_proxy.base_timeout_ms = static_cast<std::uint64_t>(capped.count());
  const auto failed = [&](const std::string& text) -> Result<CapabilityTable, ClientError> {
    OVIX_LOG_WARN(kProxyLogTarget, "Zenoh capability negotiation failed: {}", text);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(ClientError::connection_timeout());
    return fail(ClientError::protocol(fmt::format("Failed to get Zenoh capabilities: {}", text)));
  };
  auto replies = co_await summary_proxy.async_fetch_capability_summary(deadline, capped);
  if (!replies) co_return failed(replies.error().to_string());
  OVIX_LOG_DEBUG(kProxyLogTarget, "Zenoh capability pages received: {} page(s)", replies->size());
  auto merged = merge_capability_replies(*replies);
  if (!merged) co_return failed(merged.error());
  if (header != nullptr) {
    *header = *merged;
    header->resources.clear();
    header->nodes.clear();
  }
  if (!merged->flag)
    co_return build_capability_table_from_response(merged->resources, merged->nodes);
  const std::uint8_t encoding = *merged->flag;
  if (encoding != kPageEncodingJson && encoding != kPageEncodingCompact) {
    co_return failed(fmt::format("Unsupported Zenoh capability node_types page encoding {}",
                                 unsigned{encoding}));
  }
  ZenohProxy page_proxy = proxy;
  page_proxy.backoff = false;
  page_proxy.base_timeout_ms = 1500;
  page_proxy.retries = 3;
  std::vector<NodeTypeDescription> types;
  std::vector<NodeDescription> nodes;
  auto got_types = co_await fetch_pages<ZenohNodeTypePage>(
      page_proxy, "node_types", encoding, read_node_type_page, [&](ZenohNodeTypePage p) {
        std::move(p.node_types.begin(), p.node_types.end(), std::back_inserter(types));
      });
  if (!got_types) co_return failed(got_types.error());
  auto got_nodes = co_await fetch_pages<ZenohNodeListPage>(
      page_proxy, "nodes", encoding, read_node_page, [&](ZenohNodeListPage p) {
        std::move(p.nodes.begin(), p.nodes.end(), std::back_inserter(nodes));
      });
  if (!got_nodes) co_return failed(got_nodes.error());
  if (std::chrono::steady_clock::now() > deadline)
    co_return failed("negotiation finished after the deadline");
  CapabilityTable table = build_capability_table(std::move(types), std::move(nodes));
  set_default_encodings(table);
  co_return table;
}

Result<CapabilityTable, ClientError> negotiate_zenoh_capabilities(
    const ZenohProxy& proxy, std::chrono::milliseconds capability_timeout,
    std::chrono::steady_clock::time_point deadline, ZenohCapabilityResponse* header) {
  return run_to_completion(
      async_negotiate_zenoh_capabilities(proxy, capability_timeout, deadline, header));
}

}  // namespace ovix::client::zenoh
