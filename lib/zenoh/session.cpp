// A session's own state and the public API over it: its declarations and those its peers
// announced, puts to local and remote subscribers, liveliness tokens, the matching status of
// publishers, the records that come from peers, and the flush and close. Every change of state
// happens under the session's one mutex; callbacks run afterwards on the I/O thread, outside it.
#include "zenoh/session.hpp"

#include <fmt/format.h>

#include <random>

#include "base/local_turns.hpp"
#include "zenoh/session_internal.hpp"

namespace ovix::zenoh {
namespace detail {
namespace {

/// How long a close waits for the records already sent to reach the peers.
constexpr std::chrono::milliseconds kCloseFlushLimit{1000};

}  // namespace

// Formats 64 random bits as 16 hex digits, padded with zeros: 255 becomes 00000000000000ff.
std::string random_id() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  return fmt::format("{:016x}", dist(rd));
}

std::vector<Declaration> SessionImpl::snapshot_locked() const {
  std::vector<Declaration> out;
  for (const auto& [id, d] : local_) {
    if (d.shared) out.push_back({d.kind, id, d.key});
  }
  return out;
}

// Encodes once and gives each link the same bytes. Callers hold the session mutex, which guards
// `peers_`.
void SessionImpl::broadcast_locked(const Record& r) {
  const std::string bytes = encode_record(r);
  for (auto& [no, peer] : peers_) peer.link->send(bytes);
}

// Tells whether a subscriber here or at a peer overlaps `key`. The `shared` test keeps publishers
// from matching one another or themselves, as declare_publisher registers them under the
// Subscriber kind. Peers' entries need no such test, since unshared ones aren't sent.
bool SessionImpl::matches_subscriber_locked(const std::string& key) const {
  for (const auto& [id, d] : local_) {
    if (d.kind == DeclarationKind::Subscriber && d.shared && key_exprs_intersect(d.key, key))
      return true;
  }
  for (const auto& [no, peer] : peers_) {
    for (const auto& [id, d] : peer.decls) {
      if (d.kind == DeclarationKind::Subscriber && key_exprs_intersect(d.key, key)) return true;
    }
  }
  return false;
}

// Called after a change that can add or remove a subscriber. It compares the present answer with
// `last_matching` and returns callbacks for the publishers whose answer flipped; a second
// subscriber on the same key yields none. The caller runs them once the mutex is free.
std::vector<std::function<void()>> SessionImpl::matching_changes_locked() {
  std::vector<std::function<void()>> after;
  for (auto& [id, d] : local_) {
    if (!d.matching) continue;
    const bool now = matches_subscriber_locked(d.key);
    if (now != d.last_matching) {
      d.last_matching = now;
      // The weak pointer drops the callback if the publisher is undeclared before its turn comes,
      // and `now` is copied because the state may have moved on by then.
      after.push_back([w = std::weak_ptr(d.matching), now] {
        if (auto f = w.lock()) (*f)(now);
      });
    }
  }
  return after;
}

// Queues a Put or Delete sample for the session's own liveliness subscribers that overlap the
// token's key. The key is copied into the closure, since the declaration it came from may be
// erased before the callback runs.
void SessionImpl::token_event_locked(const std::string& key, Sample::Kind kind,
                                     std::vector<std::function<void()>>& after) {
  for (const auto& [id, d] : local_) {
    if (d.kind == DeclarationKind::LivelinessSubscriber && key_exprs_intersect(d.key, key)) {
      after.push_back([w = std::weak_ptr(d.sample), key, kind] {
        if (auto f = w.lock()) (*f)(Sample{key, "", kind});
      });
    }
  }
}

// Registers a declaration and, under one lock, tells peers and collects the callbacks it causes.
// The order matters: the entry is in `local_` before matching_changes_locked looks, so a new
// subscriber counts and a new publisher gets its first comparison.
std::uint64_t SessionImpl::declare_local(LocalDecl decl) {
  std::vector<std::function<void()>> after;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    const bool shared = decl.shared;
    const auto kind = decl.kind;
    const std::string key = decl.key;
    local_.emplace(id, std::move(decl));
    // Makes each cached list in `matched_` stale at once.
    ++local_version_;
    if (shared) broadcast_locked(Declare{{kind, id, key}});
    if (kind == DeclarationKind::Token) token_event_locked(key, Sample::Kind::Put, after);
    auto changes = matching_changes_locked();
    after.insert(after.end(), changes.begin(), changes.end());
  }
  run_on_io(std::move(after));
  return id;
}

void SessionImpl::undeclare(std::uint64_t id) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    auto it = local_.find(id);
    // An unknown id is a quiet no-op, which covers handles that outlive close, since close empties
    // `local_`.
    if (it == local_.end()) return;
    const LocalDecl d = std::move(it->second);
    local_.erase(it);
    ++local_version_;
    if (d.shared && !closed_) broadcast_locked(Undeclare{d.kind, id});
    if (d.kind == DeclarationKind::Token) token_event_locked(d.key, Sample::Kind::Delete, after);
    auto changes = matching_changes_locked();
    after.insert(after.end(), changes.begin(), changes.end());
  }
  run_on_io(std::move(after));
}

void SessionImpl::send_to(std::uint64_t link_no, const Record& r) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(link_no);
  if (it != peers_.end()) it->second.link->send(encode_record(r));
}

// Returns the cached subscriber list for `key`, or builds it when there's none or its version lags
// `local_version_`. If a list was built at version 5 and a declaration makes it 6, the next lookup
// rebuilds it. The shared pointer keeps a list usable after the table is cleared or the entry
// replaced.
std::shared_ptr<const SessionImpl::Subscribers> SessionImpl::local_subscribers_locked(
    const std::string& key) {
  // Keys come from peers: a session that meets ever new ones starts its table afresh rather
  // than keep them all.
  constexpr std::size_t kMatchedKeysKept = 1024;
  auto it = matched_.find(key);
  if (it != matched_.end() && it->second.version == local_version_) return it->second.subscribers;
  auto found = std::make_shared<Subscribers>();
  for (const auto& [id, d] : local_) {
    if (d.kind == DeclarationKind::Subscriber && key_exprs_intersect(d.key, key)) {
      found->push_back(d.sample);
    }
  }
  if (it == matched_.end()) {
    if (matched_.size() >= kMatchedKeysKept) matched_.clear();
    it = matched_.emplace(key, Matched{}).first;
  }
  it->second = Matched{local_version_, std::move(found)};
  return it->second.subscribers;
}

// Hands one put to local subscribers. It takes the mutex itself, so callers must have released it.
// `fill` must set both key and payload, as the sample may be a reused one; it isn't called when
// the list is empty, which spares the copy or swap.
template <class Fill>
void SessionImpl::deliver_put(const std::string& key, Fill&& fill) {
  std::shared_ptr<const Subscribers> subscribers;
  {
    std::lock_guard lock(mu_);
    subscribers = local_subscribers_locked(key);
  }
  if (subscribers->empty()) return;
  // One sample for every subscriber, handed over without a copy.
  auto filled = samples_.take();
  filled->kind = Sample::Kind::Put;
  // When on_record is the caller, `key` is the very string that `fill` swaps away, so nothing
  // below may read it.
  std::forward<Fill>(fill)(*filled);
  auto sample = samples_.share(std::move(filled));
  asio::post(io(), [subscribers = std::move(subscribers), sample = std::move(sample)] {
    // What the subscribers hand on to executors that take work here runs on this thread after
    // them, rather than waking their runtimes once for every sample.
    base::LocalTurns turns;
    for (const auto& w : *subscribers) {
      if (auto f = w.lock()) (*f)(*sample);
    }
    turns.run();
  });
}

// Sends to peers with an overlapping subscriber, then delivers locally. The closed check and the
// sends sit under one lock, so close can't fall between them. The lock ends before deliver_put,
// which takes it again.
Result<void, std::string> SessionImpl::publish(const std::string& key, const std::string& payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string("session closed"));
    const std::string bytes = encode_record(Put{key, payload});
    for (auto& [no, peer] : peers_) {
      for (const auto& [id, d] : peer.decls) {
        if (d.kind == DeclarationKind::Subscriber && key_exprs_intersect(d.key, key)) {
          peer.link->send(bytes);
          // One copy per peer is enough, however many of its subscribers match; the peer spreads
          // it through its own deliver_put.
          break;
        }
      }
    }
  }
  deliver_put(key, [&](Sample& sample) {
    sample.key.assign(key);
    sample.payload.assign(payload);
  });
  return {};
}

// Applies a decoded record from a link; one from a link no longer in `peers_` is ignored. Put
// returns early because it changes no declarations, and kinds not handled here go to
// on_query_record_locked. The record isn't const: its strings may be moved or swapped out, so the
// caller can't rely on its contents afterwards.
void SessionImpl::on_record(std::uint64_t link_no, Record& record) {
  std::vector<std::function<void()>> after;
  std::unique_lock lock(mu_);
  auto pit = peers_.find(link_no);
  if (pit == peers_.end()) return;
  Peer& peer = pit->second;
  if (auto* h = std::get_if<Hello>(&record)) {
    peer.session_id = h->session_id;
    return;
  }
  if (auto* s = std::get_if<Snapshot>(&record)) {
    for (Declaration& d : s->declarations) {
      if (d.kind == DeclarationKind::Token) token_event_locked(d.key, Sample::Kind::Put, after);
      const auto id = d.id;
      peer.decls[id] = std::move(d);
    }
    peer.ready = true;
    cv_.notify_all();
  } else if (auto* d = std::get_if<Declare>(&record)) {
    if (d->declaration.kind == DeclarationKind::Token) {
      token_event_locked(d->declaration.key, Sample::Kind::Put, after);
    }
    // The id is read before the assignment moves the declaration. An id seen before replaces its
    // old entry.
    peer.decls[d->declaration.id] = std::move(d->declaration);
  } else if (auto* u = std::get_if<Undeclare>(&record)) {
    // The stored entry supplies kind and key, as an Undeclare record carries no key. An id that
    // isn't held erases nothing.
    auto it = peer.decls.find(u->id);
    if (it != peer.decls.end()) {
      if (it->second.kind == DeclarationKind::Token) {
        token_event_locked(it->second.key, Sample::Kind::Delete, after);
      }
      peer.decls.erase(it);
    }
  } else if (auto* p = std::get_if<Put>(&record)) {
    lock.unlock();
    // The link's record gets the strings of a sample given back, storage and all.
    deliver_put(p->key, [p](Sample& sample) {
      sample.key.swap(p->key);
      sample.payload.swap(p->payload);
    });
    return;
  } else {
    on_query_record_locked(link_no, record, after);
  }
  auto changes = matching_changes_locked();
  after.insert(after.end(), changes.begin(), changes.end());
  lock.unlock();
  run_on_io(std::move(after));
}

// Treats a lost link as if the peer had undeclared all it held: its tokens give Delete samples and
// publishers may lose their match. Queries stop waiting for it as well, so they don't hang on an
// answer that can't come.
void SessionImpl::on_link_down(std::uint64_t link_no) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(link_no);
    if (it == peers_.end()) return;
    for (const auto& [id, d] : it->second.decls) {
      if (d.kind == DeclarationKind::Token) token_event_locked(d.key, Sample::Kind::Delete, after);
    }
    peers_.erase(it);
    std::vector<std::uint64_t> qids;
    for (auto& [qid, q] : pending_) {
      if (q.awaiting_peers.erase(link_no)) qids.push_back(qid);
    }
    // Done in a second pass so that finish_query_if_done_locked may remove entries from `pending_`
    // without upsetting the loop above.
    for (auto qid : qids) finish_query_if_done_locked(qid, after);
    auto changes = matching_changes_locked();
    after.insert(after.end(), changes.begin(), changes.end());
    cv_.notify_all();
  }
  run_on_io(std::move(after));
}

namespace {
// Asks every link for one thing (`ask(link, done)`; `done` runs on the I/O thread) and, off that
// thread, waits at most `limit` until each has answered.
template <class Ask>
void ask_each_link(const std::vector<std::shared_ptr<Link>>& links, std::chrono::milliseconds limit,
                   Ask ask) {
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;
  };
  // Shared with the callbacks, since a link may answer after the wait timed out and this function
  // returned. With no links the count starts at zero and the wait ends at once.
  auto waiting = std::make_shared<Waiting>();
  waiting->open = links.size();
  for (const auto& l : links) {
    ask(*l, [waiting] {
      std::lock_guard lock(waiting->mu);
      --waiting->open;
      waiting->cv.notify_all();
    });
  }
  // The answers arrive on this very thread, so waiting here would hold them up until the limit ran
  // out.
  if (on_io_thread()) return;
  std::unique_lock lock(waiting->mu);
  waiting->cv.wait_for(lock, limit, [&] { return waiting->open == 0; });
}
}  // namespace

void SessionImpl::flush(std::chrono::milliseconds limit) {
  if (on_io_thread()) return;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    for (auto& [no, peer] : peers_) links.push_back(peer.link);
  }
  ask_each_link(links, limit,
                [](Link& l, std::function<void()> done) { l.when_drained(std::move(done)); });
}

// Closes once; a later or concurrent call returns at once, even if the first is still waiting.
// State is emptied under the lock, and the links are shut down after it is released.
void SessionImpl::close() {
  std::vector<std::function<void()>> after;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [no, peer] : peers_) links.push_back(peer.link);
    peers_.clear();
    for (auto& [qid, q] : pending_) {
      drop_timer_on_io(std::move(q.timer));
      // Copies `on_done`, so the callback outlives `pending_.clear()` and each query still open
      // gets its end signalled.
      after.push_back([done = q.on_done] { (*done)(); });
    }
    pending_.clear();
    local_.clear();
    ++local_version_;
  }
  // What was sent before the close still reaches the peers (a last status before the process
  // ends): the close waits, within a limit, until every link has written its queue.
  ask_each_link(links, kCloseFlushLimit,
                [](Link& l, std::function<void()> done) { l.shutdown(std::move(done)); });
  stop_listening();
  run_on_io(std::move(after));
}

}  // namespace detail

using detail::check_key;
using detail::SessionImpl;

// Ends the declaration this handle held before taking over the other's. The self check keeps a
// handle moved onto itself from undeclaring, and zeroing `o.id_` leaves one handle in charge.
Declared& Declared::operator=(Declared&& o) noexcept {
  if (this != &o) {
    undeclare();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// Id 0 marks an empty handle, so a second call does nothing. If the session state is gone, there's
// nothing left to withdraw.
void Declared::undeclare() {
  if (id_ == 0) return;
  if (auto o = owner_.lock()) o->undeclare(id_);
  id_ = 0;
}

Result<std::shared_ptr<Session>, std::string> Session::open(const Config& config,
                                                            std::chrono::milliseconds timeout) {
  auto impl = std::make_shared<SessionImpl>();
  if (auto r = impl->start(config, timeout); !r) {
    impl->close();
    return fail(r.error());
  }
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

Session::~Session() { impl_->close(); }

const std::string& Session::id() const { return impl_->id_; }

const std::vector<std::string>& Session::locators() const { return impl_->locators_; }

void Session::flush(std::chrono::milliseconds limit) { impl_->flush(limit); }

void Session::close() { impl_->close(); }

Result<void, std::string> Session::put(std::string_view key, std::string_view payload) {
  if (auto r = check_key(key); !r) return r;
  return impl_->publish(std::string(key), std::string(payload));
}

Result<Declared, std::string> Session::declare_subscriber(std::string_view key,
                                                          SampleHandler handler) {
  if (auto r = check_key(key); !r) return fail(r.error());
  detail::LocalDecl d{DeclarationKind::Subscriber, std::string(key)};
  d.sample = std::make_shared<SampleHandler>(std::move(handler));
  return Declared(impl_, impl_->declare_local(std::move(d)));
}

Result<Publisher, std::string> Session::declare_publisher(std::string_view key,
                                                          std::function<void(bool)> on_matching) {
  if (auto r = check_key(key); !r) return fail(r.error());
  // The publisher's matching state is a local-only declaration; peers never see it.
  detail::LocalDecl d{DeclarationKind::Subscriber, std::string(key)};
  d.shared = false;
  // An empty `on_matching` is swapped for a no-op, since calling an empty std::function throws.
  // The pointer must be set even then, for matching_changes_locked skips entries without one.
  d.matching = std::make_shared<std::function<void(bool)>>(on_matching ? std::move(on_matching)
                                                                       : [](bool) {});
  d.sample = std::make_shared<SampleHandler>([](const Sample&) {});
  Declared declared(impl_, impl_->declare_local(std::move(d)));
  return Publisher(impl_, std::string(key), std::move(declared));
}

Result<void, std::string> Publisher::put(std::string_view payload) const {
  auto owner = owner_.lock();
  if (!owner) return fail(std::string("session closed"));
  return owner->publish(key_, std::string(payload));
}

// Works the answer out afresh, so it may be ahead of the last callback, which can still be waiting
// its turn on the I/O thread.
bool Publisher::matching() const {
  auto owner = owner_.lock();
  if (!owner) return false;
  std::lock_guard lock(owner->mu_);
  return owner->matches_subscriber_locked(key_);
}

Result<Declared, std::string> Session::declare_token(std::string_view key) {
  if (auto r = check_key(key); !r) return fail(r.error());
  detail::LocalDecl d{DeclarationKind::Token, std::string(key)};
  return Declared(impl_, impl_->declare_local(std::move(d)));
}

// Lists matching tokens, this session's first and then the peers'. A key declared twice appears
// twice.
Result<std::vector<std::string>, std::string> Session::liveliness_get(std::string_view key) {
  if (auto r = check_key(key); !r) return fail(r.error());
  std::vector<std::string> out;
  std::lock_guard lock(impl_->mu_);
  if (impl_->closed_) return fail(std::string("session closed"));
  for (const auto& [id, d] : impl_->local_) {
    if (d.kind == DeclarationKind::Token && key_exprs_intersect(d.key, key)) out.push_back(d.key);
  }
  for (const auto& [no, peer] : impl_->peers_) {
    for (const auto& [id, d] : peer.decls) {
      if (d.kind == DeclarationKind::Token && key_exprs_intersect(d.key, key)) out.push_back(d.key);
    }
  }
  return out;
}

// Does by hand what declare_local does, since the history has to be gathered under the same lock.
// Matching isn't recomputed: it looks at Subscriber entries, and this adds none.
Result<Declared, std::string> Session::declare_liveliness_subscriber(std::string_view key,
                                                                     SampleHandler handler,
                                                                     bool history) {
  if (auto r = check_key(key); !r) return fail(r.error());
  auto f = std::make_shared<SampleHandler>(std::move(handler));
  std::vector<std::function<void()>> first;
  std::uint64_t id = 0;
  {
    // History and the declaration are taken under one lock, so no token event falls between.
    std::lock_guard lock(impl_->mu_);
    if (history) {
      auto add = [&](const std::string& k) {
        if (key_exprs_intersect(k, key)) {
          first.push_back([w = std::weak_ptr(f), k] {
            if (auto h = w.lock()) (*h)(Sample{k, "", Sample::Kind::Put});
          });
        }
      };
      for (const auto& [i, d] : impl_->local_) {
        if (d.kind == DeclarationKind::Token) add(d.key);
      }
      for (const auto& [no, peer] : impl_->peers_) {
        for (const auto& [i, d] : peer.decls) {
          if (d.kind == DeclarationKind::Token) add(d.key);
        }
      }
    }
    id = impl_->next_id_++;
    detail::LocalDecl d{DeclarationKind::LivelinessSubscriber, std::string(key)};
    d.sample = f;
    impl_->local_.emplace(id, std::move(d));
    ++impl_->local_version_;
    impl_->broadcast_locked(Declare{{DeclarationKind::LivelinessSubscriber, id, std::string(key)}});
    // Posted under the lock, so the history comes before any later event.
    detail::run_on_io(std::move(first));
  }
  return Declared(impl_, id);
}

}  // namespace ovix::zenoh
