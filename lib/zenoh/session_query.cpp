// Queries. A query goes to every queryable that matches its key, this session's own and its
// peers'; their replies reach the querier's `on_reply`, and `on_done` runs once: after the last
// final mark, at once when nothing matches, or after one error reply "Timeout" when the time-out
// passes first. A query that comes from a peer is answered on the link it came by; the final
// mark goes when the last handle of it is dropped.
#include <optional>
#include <string>
#include <string_view>

#include "zenoh/session_internal.hpp"

namespace ovix::zenoh {
namespace detail {

namespace {

/// Shared by the IncomingQuery objects of one query: sends the final mark when the last one
/// goes.
struct QueryFinal {
  // Runs once, when the last shared_ptr to this object goes, on whatever thread drops it. For a
  // query of this session's own the callback takes mu_, so no last reference may be dropped while
  // mu_ is held.
  std::function<void()> on_final;
  ~QueryFinal() {
    if (on_final) on_final();
  }
};

// One matching queryable's handle on a query. Each holds a share of `final_`, so a queryable may
// keep its handle and reply later, and the query stays open until it lets go.
class IncomingQueryImpl final : public IncomingQuery {
 public:
  IncomingQueryImpl(std::string key, std::string params, std::optional<std::string> payload,
                    std::function<void(const Record&)> sink, std::shared_ptr<QueryFinal> final)
      : key_(std::move(key)),
        params_(std::move(params)),
        payload_(std::move(payload)),
        sink_(std::move(sink)),
        final_(std::move(final)) {}
  const std::string& key() const override { return key_; }
  const std::string& parameters() const override { return params_; }
  const std::optional<std::string>& payload() const override { return payload_; }
  void reply(std::string_view key, std::string_view payload) override {
    // A reply under an invalid key is dropped without notice; it does not end the query.
    if (!validate_key_expr(key)) return;
    // The id 0 is a placeholder: the sink for a peer's query puts in the real id, and the one made
    // in `get` ignores it.
    sink_(Reply{0, std::string(key), std::string(payload)});
  }
  void reply_error(std::string_view payload) override {
    sink_(ErrorReply{0, std::string(payload)});
  }

 private:
  std::string key_;
  std::string params_;
  std::optional<std::string> payload_;
  std::function<void(const Record&)> sink_;
  std::shared_ptr<QueryFinal> final_;
};

}  // namespace

// Needs mu_ held, since it walks `local_`. It calls no handler itself but queues the calls in
// `after`, which the caller runs once the lock is released. `sink` takes each reply, and
// `on_final` runs once however many queryables match.
void SessionImpl::run_local_queryables(const std::string& key, const std::string& params,
                                       const std::optional<std::string>& payload,
                                       std::function<void(const Record&)> sink,
                                       std::function<void()> on_final,
                                       std::vector<std::function<void()>>& after) {
  auto final = std::make_shared<QueryFinal>();
  final->on_final = std::move(on_final);
  for (const auto& [id, d] : local_) {
    if (d.kind != DeclarationKind::Queryable || !key_exprs_intersect(d.key, key)) continue;
    auto q = std::make_shared<IncomingQueryImpl>(key, params, payload, sink, final);
    // The work holds the handler weakly: if it is gone by then, the call is skipped and the unused
    // handle goes with the work, so the query still ends. Moving `q` out matters too, as a copy
    // left in the closure would hold back the final mark until the whole list is destroyed.
    after.push_back([w = std::weak_ptr(d.query), q]() mutable {
      if (auto f = w.lock()) (*f)(std::move(q));
    });
  }
  // The last IncomingQuery (or this reference, when none matched) sends the final mark; drop
  // it outside the lock.
  after.push_back([final = std::move(final)]() mutable { final.reset(); });
}

// Ends the query only when no peer is awaited and the local run is over. An id no longer in
// `pending_` is ignored, so whichever of the final marks and the time-out comes second does
// nothing.
void SessionImpl::finish_query_if_done_locked(std::uint64_t qid,
                                              std::vector<std::function<void()>>& after) {
  auto it = pending_.find(qid);
  if (it == pending_.end()) return;
  PendingQuery& q = it->second;
  if (!q.awaiting_peers.empty() || q.local_outstanding > 0) return;
  // Cancelled through the I/O thread because a timer must not be used from two threads at once,
  // and a final mark can come on any thread that drops a handle.
  drop_timer_on_io(std::move(q.timer));
  after.push_back([done = q.on_done] { (*done)(); });
  pending_.erase(it);
}

void SessionImpl::on_query_record_locked(std::uint64_t link_no, Record& record,
                                         std::vector<std::function<void()>>& after) {
  if (auto* q = std::get_if<Query>(&record)) {
    const std::uint64_t qid = q->query_id;
    std::weak_ptr<SessionImpl> self = weak_from_this();
    // Query ids are the asking session's own numbers, so two peers may use the same one; the link
    // number kept beside it sends the answer to the right peer. The weak reference keeps a held
    // query from keeping the session alive.
    auto sink = [self, link_no, qid](const Record& r) {
      auto s = self.lock();
      if (!s) return;
      if (const auto* rep = std::get_if<Reply>(&r)) {
        s->send_to(link_no, Reply{qid, rep->key, rep->payload});
      } else if (const auto* err = std::get_if<ErrorReply>(&r)) {
        s->send_to(link_no, ErrorReply{qid, err->payload});
      }
    };
    auto on_final = [self, link_no, qid] {
      if (auto s = self.lock()) s->send_to(link_no, Final{qid});
    };
    run_local_queryables(q->key, q->parameters, q->payload, sink, on_final, after);
  } else if (auto* r = std::get_if<Reply>(&record)) {
    auto it = pending_.find(r->query_id);
    // Counts only from a peer still awaited: replies after its final mark, after the query's end,
    // or from a peer never asked are ignored.
    if (it != pending_.end() && it->second.awaiting_peers.count(link_no)) {
      // Key and payload are copied because the link decodes its next record into the same storage.
      after.push_back([f = it->second.on_reply, key = r->key, payload = r->payload] {
        (*f)(QueryReply{true, key, payload});
      });
    }
  } else if (auto* e = std::get_if<ErrorReply>(&record)) {
    auto it = pending_.find(e->query_id);
    if (it != pending_.end() && it->second.awaiting_peers.count(link_no)) {
      after.push_back([f = it->second.on_reply, payload = e->payload] {
        (*f)(QueryReply{false, "", payload});
      });
    }
  } else if (auto* f = std::get_if<Final>(&record)) {
    auto it = pending_.find(f->query_id);
    if (it != pending_.end()) {
      it->second.awaiting_peers.erase(link_no);
      finish_query_if_done_locked(f->query_id, after);
    }
  }
}

}  // namespace detail

using detail::check_key;
using detail::SessionImpl;

Result<Declared, std::string> Session::declare_queryable(std::string_view key,
                                                         QueryHandler handler) {
  if (auto r = check_key(key); !r) return fail(r.error());
  detail::LocalDecl d{DeclarationKind::Queryable, std::string(key)};
  d.query = std::make_shared<QueryHandler>(std::move(handler));
  return Declared(impl_, impl_->declare_local(std::move(d)));
}

// An error return means that neither callback will run. On success both run on the I/O thread,
// even when nothing matches.
Result<void, std::string> Session::get(std::string_view key, std::string_view parameters,
                                       std::optional<std::string> payload,
                                       std::chrono::milliseconds timeout, ReplyHandler on_reply,
                                       DoneHandler on_done) {
  if (auto r = check_key(key); !r) return r;
  auto& s = *impl_;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(s.mu_);
    if (s.closed_) return fail(std::string("session closed"));
    const std::uint64_t qid = s.next_id_++;
    detail::PendingQuery q;
    q.on_reply = std::make_shared<ReplyHandler>(std::move(on_reply));
    q.on_done = std::make_shared<DoneHandler>(std::move(on_done));
    const std::string k(key);
    const std::string params(parameters);
    const std::string bytes = encode_record(Query{qid, k, params, payload});
    for (auto& [no, peer] : s.peers_) {
      for (const auto& [id, d] : peer.decls) {
        if (d.kind == DeclarationKind::Queryable && key_exprs_intersect(d.key, k)) {
          q.awaiting_peers.insert(no);
          peer.link->send(bytes);
          break;
        }
      }
    }
    // One for the whole local run, not one per queryable, because they share one final mark. With
    // no match anywhere the count still goes from 1 to 0 through `on_final`, which is what ends an
    // unanswered query at once.
    q.local_outstanding = 1;
    q.timer = std::make_shared<asio::steady_timer>(detail::io(), timeout);
    std::weak_ptr<SessionImpl> self = impl_;
    // The wait may end before the query is in `pending_`, but its handler then blocks on mu_, held
    // here until the query has been added.
    q.timer->async_wait([self, qid](std::error_code ec) {
      // Set when the timer was cancelled because the query ended first. A wait that had already
      // expired by then arrives without an error and is stopped by the lookup below.
      if (ec) return;
      auto s = self.lock();
      if (!s) return;
      std::vector<std::function<void()>> late;
      {
        std::lock_guard lock(s->mu_);
        auto it = s->pending_.find(qid);
        if (it == s->pending_.end()) return;
        late.push_back([f = it->second.on_reply, done = it->second.on_done] {
          (*f)(QueryReply{false, "", "Timeout"});
          (*done)();
        });
        s->pending_.erase(it);
      }
      // Called directly, being on the I/O thread already, but after the lock is released, so the
      // callbacks may use the session again.
      for (auto& w : late) w();
    });
    auto reply_f = q.on_reply;
    s.pending_.emplace(qid, std::move(q));
    auto sink = [self, qid, reply_f](const Record& r) {
      auto s = self.lock();
      if (!s) return;
      std::lock_guard lock(s->mu_);
      if (!s->pending_.count(qid)) return;  // ended: late replies are dropped
      QueryReply out;
      if (const auto* rep = std::get_if<Reply>(&r)) {
        out = {true, rep->key, rep->payload};
      } else if (const auto* err = std::get_if<ErrorReply>(&r)) {
        out = {false, "", err->payload};
      }
      // Posted rather than called: mu_ is held here, and a queryable may reply from a thread of
      // its own.
      asio::post(detail::io(), [reply_f, out] { (*reply_f)(out); });
    };
    auto on_final = [self, qid] {
      auto s = self.lock();
      if (!s) return;
      std::vector<std::function<void()>> done;
      {
        std::lock_guard lock(s->mu_);
        auto it = s->pending_.find(qid);
        if (it == s->pending_.end()) return;
        it->second.local_outstanding -= 1;
        s->finish_query_if_done_locked(qid, done);
      }
      // The list is empty while peers are still awaited, and then nothing is posted.
      detail::run_on_io(std::move(done));
    };
    s.run_local_queryables(k, params, payload, sink, on_final, after);
  }
  detail::run_on_io(std::move(after));
  return {};
}

}  // namespace ovix::zenoh
