#include "viz/http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ovix::viz::http {
namespace {

using asio::ip::tcp;

// A connection that records when it is freed and whether its socket was still open then.
struct Owner {
  struct Seen {
    bool freed = false;
    bool closed_when_freed = false;
  };
  Owner(asio::io_context& io, Seen& seen) : socket(io), seen(seen) {}
  ~Owner() {
    seen.freed = true;
    seen.closed_when_freed = !socket.is_open();
  }
  tcp::socket socket;
  Seen& seen;
};

// A write whose completion and whose deadline are both due when the event loop next runs:
// the write's handler runs first and, as the server's connections do, lets go of the
// connection there; the deadline's handler, already queued, runs after it and closes the
// socket. The connection must outlive that close: freed before it, the close reaches freed
// memory.
TEST(WriteWithDeadline, ADeadlineFiringAsTheWriteCompletesClosesASocketStillOwned) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Owner::Seen seen;
  auto owner = std::make_shared<Owner>(io, seen);
  owner->socket.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  const std::string data(1000, 'y');

  bool written = false;
  bool freed_in_done = true;
  async_write_with_deadline(owner, owner->socket, {asio::buffer(data)},
                            std::chrono::milliseconds(1), [&, keep = owner](bool ok) mutable {
                              written = ok;
                              keep.reset();
                              freed_in_done = seen.freed;
                            });
  owner.reset();  // the write's handler and the deadline hold the connection now
  // The write went out at once and its completion waits for the loop; the deadline passes
  // before the loop runs, so the loop's first look at its timers finds it expired and queues
  // its handler behind the write's.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io.run();

  EXPECT_TRUE(written) << "the write ended before its deadline's handler ran";
  EXPECT_FALSE(freed_in_done)
      << "the write's handler freed the connection while its deadline was pending";
  EXPECT_TRUE(seen.freed);
  EXPECT_TRUE(seen.closed_when_freed) << "the deadline did not fire as the write completed";
}

}  // namespace
}  // namespace ovix::viz::http
