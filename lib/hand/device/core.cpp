/*
 * Carries object reads, object writes and position commands for one hand, and shuts the link down
 * in order. Reads and writes register a batch in the shared demux and block until replies, a
 * failure or the deadline end the wait, while position commands go straight to the transport. A
 * failure is stored in the shared slot before the demux is told to fail its waiters, because a
 * woken caller looks in the slot for its error.
 */
#include "hand/device/core.hpp"

namespace ovix::hand {

namespace {
constexpr std::chrono::seconds kPdoWriteTimeout{1};
}  // namespace

// Hands out a copy, so `check_link` can move from it while the slot keeps the error for later
// callers.
std::optional<HandTransportError> FailureSlot::get() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void FailureSlot::set(HandTransportError error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

// The test and the store share one lock, so an error that another thread records first is not
// overwritten.
void FailureSlot::set_if_empty(HandTransportError error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(error);
}

void HandReaderSide::record_failure(HandTransportError error) const {
  failure_->set(std::move(error));
  demux_->fail_all();
}

HandDevice::HandDevice(std::shared_ptr<HandTransport> transport)
    : transport_(std::move(transport)),
      demux_(std::make_shared<SdoDemux>()),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      failure_(std::make_shared<FailureSlot>()) {}

HandDevice::~HandDevice() { close_device(); }

Result<void, SdoError> HandDevice::check_link() const {
  if (auto failure = failure_->get()) return fail(SdoError::transport_failed(std::move(*failure)));
  return {};
}

template <class Register>
Result<SdoResults, SdoError> HandDevice::run_batch(Register&& register_batch,
                                                   std::chrono::milliseconds timeout) {
  if (auto ok = check_link(); !ok) return fail(std::move(ok.error()));
  auto batch = register_batch();
  if (!batch) return fail(std::move(batch.error()));
  // One deadline covers the whole batch: 20 objects share `timeout` rather than getting it each.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SdoDemux::Outcome outcome = demux_->wait_batch(**batch, deadline);
  if (!outcome.missing.empty()) {
    // Missing keys can mean silent objects or a dead link, so the slot is read again before the
    // objects are blamed.
    if (auto ok = check_link(); !ok) return fail(std::move(ok.error()));
    return fail(SdoError::no_reply(std::move(outcome.missing)));
  }
  return std::move(outcome.results);
}

Result<SdoResults, SdoError> HandDevice::read_objects(std::span<const SdoAddress> addresses,
                                                      std::chrono::milliseconds timeout) {
  return run_batch([&] { return demux_->register_reads(addresses); }, timeout);
}

Result<void, SdoError> HandDevice::write_objects(std::span<const SdoWrite> entries,
                                                 std::chrono::milliseconds timeout) {
  auto done = run_batch([&] { return demux_->register_writes(entries); }, timeout);
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<void, SdoError> HandDevice::send_pdo_positions(const JointAngles& angles,
                                                      std::uint8_t mode) {
  if (auto ok = check_link(); !ok) return ok;
  const auto payload = build_pdo_payload(mode, encode_joint_targets(angles), 0);
  // The 86-byte payload always fits a hand frame.
  const auto frame = encode_hand_frame(kPdoCommand, payload);
  auto written = transport_->write(*frame, kPdoWriteTimeout);
  if (!written) {
    // Copied here, because the same error is moved into the return value below.
    failure_->set(written.error());
    demux_->fail_all();
    return fail(SdoError::transport_failed(std::move(written.error())));
  }
  return {};
}

void HandDevice::close_device() {
  failure_->set_if_empty(HandTransportError{HandTransportError::Kind::Disconnected});
  demux_->fail_all();
  // Must come before the joins: readers end on this flag, and `join` would otherwise block.
  stop_->store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  // Joined outside the lock, so a reader thread that hands over another thread cannot deadlock.
  for (std::thread& thread : threads) {
    if (!thread.joinable()) continue;
    // A reader thread that drops the last reference runs this itself; it cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      // Destroying a `std::thread` that is still joinable terminates the program, so this one is
      // detached.
      thread.detach();
    } else {
      thread.join();
    }
  }
}

HandReaderSide HandDevice::reader_side() const {
  HandReaderSide side;
  side.demux_ = demux_;
  side.failure_ = failure_;
  side.stop_ = stop_;
  return side;
}

// A thread added after a close is joined by the next close, at the latest the one in the
// destructor.
void HandDevice::add_reader_thread(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  threads_.push_back(std::move(thread));
}

}  // namespace ovix::hand
