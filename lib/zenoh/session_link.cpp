// The transport under every session: the process's one I/O thread, which serves every session
// and link of the process, and the links, each carrying whole records over one socket to one
// peer. A link reads as much as has come in, hands each whole record to its session in order,
// drops the peer on bytes that are no record, and writes what is queued in gathered writes;
// its close writes out what was queued before it.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "zenoh/session_internal.hpp"

namespace ovix::zenoh::detail {
namespace {

/// The process's one I/O thread. It serves until the process exits; at exit it is stopped and
/// joined before any object its handlers use is destroyed: static objects are destroyed in the
/// reverse order of their construction, so everything built before the holder (among them the
/// error categories a completion names, built first here) outlives the thread, and every
/// object built after it (a session kept for the process) is released while the thread still
/// serves its close.
thread_local bool t_on_io_thread = false;

class IoThread {
 public:
  IoThread() {
    (void)std::system_category();
    (void)std::generic_category();
    (void)asio::error::get_system_category();  // asio's own, behind its basic errors
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    context_ = new asio::io_context(1);
    work_ =
        new asio::executor_work_guard<asio::io_context::executor_type>(context_->get_executor());
    thread_ = std::thread([c = context_] {
      base::name_this_thread("zenoh-io");
      t_on_io_thread = true;
      c->run();
    });
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  // The context itself is never destroyed: the handlers still queued in it hold sessions whose
  // release would post to it again.
  ~IoThread() {
    // An exit from a handler cannot wait for its own thread; a child forked without the thread
    // has none to wait for.
    if (t_on_io_thread || ::getpid() != owner_) {
      thread_.detach();
      return;
    }
    context_->stop();
    thread_.join();
  }

  asio::io_context& context() { return *context_; }

 private:
  asio::io_context* context_ = nullptr;
  asio::executor_work_guard<asio::io_context::executor_type>* work_ = nullptr;
  pid_t owner_ = ::getpid();
  std::thread thread_;
};

/// Bytes a link asks the socket for at once: every record that has come in so far, as a rule,
/// with one read instead of two (header, then body) for each.
constexpr std::size_t kReadChunk = 64 * 1024;
/// Records a link writes out with one system call at the most.
constexpr std::size_t kWriteGather = 64;

}  // namespace

asio::io_context& io() {
  static IoThread thread;
  return thread.context();
}

bool on_io_thread() { return t_on_io_thread; }

void run_on_io(std::vector<std::function<void()>> work) {
  if (work.empty()) return;
  asio::post(io(), [work = std::move(work)] {
    for (const auto& w : work) w();
  });
}

void drop_timer_on_io(std::shared_ptr<asio::steady_timer> timer) {
  if (!timer) return;
  asio::post(io(), [timer = std::move(timer)] { timer->cancel(); });
}

void Link::send(std::string bytes) {
  asio::post(io(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    if (self->down || self->closing) return;
    self->out.push_back(std::move(bytes));
    if (!self->writing) self->write_next();
  });
}

void Link::write_next() {
  if (out.empty()) {
    writing = false;
    drained();
    if (closing) close_now();
    return;
  }
  writing = true;
  gather.clear();
  for (const std::string& record : out) {
    gather.push_back(asio::buffer(record));
    if (gather.size() == kWriteGather) break;
  }
  // The records stay in `out` until written: a deque's elements keep their place while
  // more are queued behind them.
  asio::async_write(
      socket, gather,
      [self = shared_from_this(), n = gather.size()](std::error_code ec, std::size_t) {
        if (ec) return self->fail_link();
        for (std::size_t i = 0; i < n; ++i) self->out.pop_front();
        self->write_next();
      });
}

void Link::read_next() {
  make_room();
  socket.async_read_some(asio::buffer(in.data() + in_end, in.size() - in_end),
                         [self = shared_from_this()](std::error_code ec, std::size_t n) {
                           if (ec) return self->fail_link();
                           self->in_end += n;
                           if (self->take_records() && !self->down) self->read_next();
                         });
}

void Link::make_room() {
  if (in_begin > 0) {
    std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
    in_end -= in_begin;
    in_begin = 0;
  }
  const std::size_t room = std::max(kReadChunk, in_wanted);
  if (in.size() < room || (in_end == 0 && in.size() > room)) {
    if (in_end == 0) {
      std::vector<std::uint8_t>(room).swap(in);
    } else {
      in.resize(room);
    }
  }
}

bool Link::take_records() {
  for (;;) {
    const std::size_t have = in_end - in_begin;
    if (have < kRecordHeaderBytes) break;
    const std::span<const std::uint8_t> at(in.data() + in_begin, have);
    auto n = decode_record_length(at.first(kRecordHeaderBytes));
    if (!n) {
      fail_link();
      return false;
    }
    const std::size_t whole = kRecordHeaderBytes + *n;
    if (have < whole) {
      in_wanted = whole;
      return true;
    }
    if (!decode_record_into(at.subspan(kRecordHeaderBytes, *n), record)) {
      fail_link();
      return false;
    }
    in_begin += whole;
    auto owner = this->owner.lock();
    if (!owner) {
      fail_link();
      return false;
    }
    owner->on_record(no, record);
    // The storage of a long put (one no subscriber took) is not kept for the puts after it.
    if (const Put* put = std::get_if<Put>(&record); put && put->payload.capacity() > kReadChunk)
      record = Record{};
    if (down) return false;
  }
  in_wanted = 0;
  return true;
}

void Link::fail_link() {
  if (down) return;
  down = true;
  std::error_code ignored;
  socket.close(ignored);
  if (auto o = owner.lock()) o->on_link_down(no);
  drained();
  closed();
}

void Link::when_drained(std::function<void()> done) {
  asio::post(io(), [self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->down || (!self->writing && self->out.empty())) return done();
    self->on_drained.push_back(std::move(done));
  });
}

void Link::drained() {
  auto waiting = std::move(on_drained);
  on_drained.clear();
  for (auto& done : waiting) done();
}

void Link::shutdown(std::function<void()> done) {
  asio::post(io(), [self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->down) {
      if (done) done();
      return;
    }
    self->on_closed = std::move(done);
    self->closing = true;
    if (!self->writing) self->close_now();
  });
}

void Link::close_now() {
  down = true;
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
  drained();
  closed();
}

void Link::closed() {
  if (!on_closed) return;
  auto done = std::move(on_closed);
  on_closed = nullptr;
  done();
}

}  // namespace ovix::zenoh::detail
