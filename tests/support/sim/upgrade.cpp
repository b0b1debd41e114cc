/*
 * Plays a device that takes a firmware upgrade and, on the hand, rolls its modules and its master
 * back. Prepare erases the slot that is not running, chunks fill it in order, the last one makes
 * it valid, and process_tick() ends in a restart after which booted() changes slots. Status reads
 * and pushes show what to_state() last stored. Both rollbacks use the same timer as the upgrade,
 * and the master's also uses the same slots and the same boot hook. Fault options branch off at
 * fixed points of these paths, so a test can repeat them exactly.
 */
#include "upgrade.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/schema/types.hpp"

namespace ovix::sim {
namespace {

// Ids of their own: the device layer numbers its resources from 100 on the same node type.
constexpr std::uint16_t kUpgradeDataId = 400;
constexpr std::uint16_t kUpgradeStatusId = 401;
constexpr std::uint16_t kUpgradeControlId = 402;
constexpr std::uint16_t kUpgradeCapabilityId = 403;
constexpr std::uint16_t kFirmwareVersionId = 404;
constexpr std::uint16_t kBundleControlId = 405;
constexpr std::uint16_t kSlaveStatusId = 406;
constexpr std::uint16_t kSlaveErrorId = 407;
constexpr std::uint16_t kFullHandId = 408;
constexpr std::uint16_t kSlaveRollbackControlId = 409;
constexpr std::uint16_t kSlaveRollbackStatusId = 410;
constexpr std::uint16_t kMasterRollbackControlId = 411;
constexpr std::uint16_t kHealthStatusId = 412;
constexpr std::uint16_t kMasterDetailId = 413;
constexpr std::uint16_t kSlaveVersionId = 414;
/// The hand's 20 joint modules (nodes 1 to 4 of every finger).
constexpr std::uint32_t kJointModules = 0x00F7BDEF;
/// The largest image the simulated flash takes.
constexpr std::uint32_t kFlashBytes = 64u << 20;
// These three codes reach the host as the error code of the Failed state, while the reply to the
// request that caused them still carries status 0.
constexpr std::uint16_t kInvalidOffset = 4;
constexpr std::uint16_t kTooLarge = 3;
constexpr std::uint16_t kBadState = 8;

// Opens the replies to SETs here: the status low byte first, then 0x01. Status 17 gives 11 00 01.
// Replies that carry a call's bytes append their length and content.
std::vector<std::uint8_t> upgrade_status_prefix(std::uint16_t status) {
  return {static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8), 0x01};
}

std::string version_text(const std::uint8_t* fw) {
  return fmt::format("{}.{}.{}", fw[0], fw[1], fw[2]);
}

void set_version(std::uint8_t* fw, const std::array<std::uint8_t, 3>& version) {
  for (std::size_t i = 0; i < 3; ++i) fw[i] = version[i];
}

// Both the id and the path have to agree, which is why push() fills in both when it makes up a
// resource.
bool is(const SimResource& res, std::uint16_t id, std::string_view path) {
  return res.id == id && res.path == path;
}

}  // namespace

// The ids are constants, so leaving out an optional resource does not shift the others. Most
// entries carry no value because UpgradeDevice::get() and set() answer for them;
// "full_hand_upgrade" has a fixed one, and get() returns none for it.
void add_upgrade_resources(ResourceTable& table, const SimOptions& options) {
  for (SimNodeType& type : table.types) {
    if (type.type_id != 1) continue;  // the root node's type
    type.resources.push_back({.id = kUpgradeDataId,
                              .path = "upgrade_data",
                              .schema_id = core::schema_id_of<core::UpgradeDataRequest>,
                              .access = kSet});
    if (options.upgrade_status_resource) {
      type.resources.push_back({.id = kUpgradeStatusId,
                                .path = "upgrade_status",
                                .schema_id = core::schema_id_of<core::UpgradeStatusResponse>,
                                .access = kGet | kSub,
                                .behaviour = Behaviour::Stream,
                                .rate_hz = 20,
                                .stream = StreamKind::UpgradeStatus});
    }
    if (options.kind == Kind::Hand2) {
      // The bundle path: the target (a call answered with a reply), the nodes' records and the
      // reason of a refusal.
      type.resources.push_back({.id = kBundleControlId,
                                .path = "bundle_upgrade_control",
                                .schema_id = core::schema_id_of<std::vector<std::uint8_t>>,
                                .access = kSet});
      type.resources.push_back({.id = kSlaveStatusId,
                                .path = "slave_upgrade_status",
                                .schema_id = core::schema_id_of<std::vector<std::uint8_t>>,
                                .access = kGet});
      type.resources.push_back({.id = kSlaveErrorId,
                                .path = "slave_upgrade_error",
                                .schema_id = core::schema_id_of<std::uint16_t>,
                                .access = kGet});
      // The rollback resources exist only on a Hand2, since this test sits inside that branch.
      if (options.rollback.enabled) {
        const auto bytes_id = core::schema_id_of<std::vector<std::uint8_t>>;
        type.resources.push_back({.id = kSlaveRollbackControlId,
                                  .path = "slave_rollback_control",
                                  .schema_id = bytes_id,
                                  .access = kSet});
        type.resources.push_back({.id = kSlaveRollbackStatusId,
                                  .path = "slave_rollback_status",
                                  .schema_id = core::schema_id_of<std::uint32_t>,
                                  .access = kGet});
        type.resources.push_back({.id = kMasterRollbackControlId,
                                  .path = "master_rollback_control",
                                  .schema_id = bytes_id,
                                  .access = kSet});
        type.resources.push_back({.id = kHealthStatusId,
                                  .path = "health_status",
                                  .schema_id = bytes_id,
                                  .access = kGet});
        type.resources.push_back({.id = kMasterDetailId,
                                  .path = "master_version_detail",
                                  .schema_id = bytes_id,
                                  .access = kGet});
        type.resources.push_back({.id = kSlaveVersionId,
                                  .path = "slave_version",
                                  .schema_id = bytes_id,
                                  .access = kGet});
      }
      if (options.bundle.full_hand) {
        type.resources.push_back({.id = kFullHandId,
                                  .path = "full_hand_upgrade",
                                  .schema_id = core::schema_id_of<bool>,
                                  .access = kGet,
                                  .value = core::compact_to_bytes(true)});
      }
    }
    type.resources.push_back({.id = kUpgradeControlId,
                              .path = "upgrade_control",
                              .schema_id = core::schema_id_of<core::UpgradeControlRequest>,
                              .access = kSet});
    type.resources.push_back({.id = kFirmwareVersionId,
                              .path = "firmware_version",
                              .schema_id = core::schema_id_of<std::string>,
                              .access = kGet});
    if (options.upgrade_capability_polls) {
      type.resources.push_back({.id = kUpgradeCapabilityId,
                                .path = "upgrade_capability",
                                .schema_id = core::schema_id_of<std::vector<std::uint8_t>>,
                                .access = kGet});
    }
    return;
  }
}

UpgradeDevice::UpgradeDevice(asio::io_context& io, SimOptions& options, DeviceAdmin& admin)
    : io_(io), options_(options), admin_(admin) {
  // Slot 0 holds the firmware named in the options. Slot 1 is valid only when a backup is given,
  // and the master's second state byte says so: 3 with a backup, 0 without.
  slots_[0] = {true, {options.fw[0], options.fw[1], options.fw[2]}, ""};
  if (options.rollback.backup) slots_[1] = {true, *options.rollback.backup, ""};
  master_.kept = {'M', 'A', 'S', 'T', 'E', 'R', 0x01, 0x02};
  master_.state = {3, static_cast<std::uint8_t>(slots_[1].valid ? 3 : 0)};
  // A bit number stands for finger * 5 + node - 1, so bit 7 is finger 1, node 3. All 25 places are
  // filled, but kJointModules leaves out bits 4, 9, 14, 19 and 24, the fifth node of each finger.
  for (unsigned bit = 0; bit < 25; ++bit) {
    modules_[bit].kept = {static_cast<std::uint8_t>(bit / 5),
                          static_cast<std::uint8_t>(bit % 5 + 1),
                          1,
                          2,
                          3,
                          4,
                          5,
                          6};
  }
  if (options.rollback.has("stale-bits")) rolled_back_ = kJointModules;  // an earlier rollback's
  // The steps that ask for a restart set their flags first, and booted() acts on those flags.
  admin_.on_booted = [this] { booted(); };
}

UpgradeDevice::~UpgradeDevice() {
  // A waiting step captures this device, so its wait is cancelled before the members go.
  if (timer_) timer_->cancel();
}

void UpgradeDevice::trace(const std::string& line) const {
  if (!options_.trace) return;
  std::printf("%s\n", line.c_str());
  // Flushed line by line, because output to a pipe is otherwise held in a buffer and a test
  // waiting for the line would not see it.
  std::fflush(stdout);
}

void UpgradeDevice::to_state(State state, std::uint8_t progress,
                             std::optional<std::uint16_t> code) {
  // Compared before the new state is stored, so only a change is traced. The progress steps inside
  // one state stay silent: an erase that runs through gives one line for Erasing and one for
  // Ready. Progress and code are replaced on each call.
  if (state != state_) {
    trace(fmt::format(R"({{"upgrade_state":{},"progress":{}{}}})", static_cast<int>(state),
                      progress, code ? fmt::format(R"(,"code":{})", *code) : std::string()));
  }
  state_ = state;
  progress_ = progress;
  error_code_ = code;
}

// There is one timer for the whole device. Arming it destroys the previous one, whose wait ends
// with an error code, and its step does not run. At most one step is therefore waiting at a time,
// and a rollback started during an erase or an install takes the place of its next tick.
void UpgradeDevice::after(std::chrono::milliseconds delay, std::function<void()> step) {
  timer_ = std::make_unique<asio::steady_timer>(io_, delay);
  timer_->async_wait([step = std::move(step)](std::error_code ec) {
    if (!ec) step();
  });
}

std::optional<std::vector<std::uint8_t>> UpgradeDevice::get(const SimResource& res) {
  if (is(res, kUpgradeStatusId, "upgrade_status")) {
    core::UpgradeStatusResponse status;
    status.state = static_cast<core::UpgradeStateInner>(state_);
    status.progress = progress_;
    status.error_code = error_code_;
    return core::compact_to_bytes(status);
  }
  if (is(res, kFirmwareVersionId, "firmware_version"))
    return core::compact_to_bytes(version_text(options_.fw));
  // Reads 0 unless the last bundle target was answered with a refusal, see set().
  if (is(res, kSlaveErrorId, "slave_upgrade_error")) {
    return core::compact_to_bytes(bundle_refused_ ? options_.bundle.refuse_code : std::uint16_t{0});
  }
  // Once a module rollback has started, this path reports its progress in place of the bundle's
  // records, so the test has to come before the plain one further down.
  if (is(res, kSlaveStatusId, "slave_upgrade_status") && module_rollback_) {
    freeze_at("modules");
    return core::compact_to_bytes(module_status());
  }
  if (is(res, kSlaveRollbackStatusId, "slave_rollback_status"))
    return core::compact_to_bytes(rolled_back_);
  // This read has effects: next_health() moves along its list and may arm a restart.
  if (is(res, kHealthStatusId, "health_status")) {
    const std::uint8_t health = next_health();
    return core::compact_to_bytes(std::vector<std::uint8_t>{health});
  }
  if (is(res, kMasterDetailId, "master_version_detail"))
    return core::compact_to_bytes(master_detail());
  if (is(res, kSlaveVersionId, "slave_version")) return core::compact_to_bytes(module_versions());
  if (is(res, kSlaveStatusId, "slave_upgrade_status")) {
    // The head is 4 bytes with the node count in the first, and each node adds 6 bytes. Bus 1,
    // node 3 with code 0x0102 gives 01 03 F0 00 02 01.
    std::vector<std::uint8_t> records = {
        static_cast<std::uint8_t>(options_.bundle.failed_nodes.size()), 0, 0, 0};
    for (const auto& [bus, node, code] : options_.bundle.failed_nodes) {
      records.insert(
          records.end(),
          {static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(node), 0xF0, 0,
           static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8)});
    }
    return core::compact_to_bytes(records);
  }
  if (is(res, kUpgradeCapabilityId, "upgrade_capability")) {
    // Two numbers encoded one after the other, the constant 1 and the number of polls, with no
    // length around them.
    auto bytes = core::compact_to_bytes(std::uint16_t{1});
    const auto polls = core::compact_to_bytes(options_.upgrade_capability_polls.value_or(0));
    bytes.insert(bytes.end(), polls.begin(), polls.end());
    return bytes;
  }
  return std::nullopt;
}

// Goes through get(), so a pushed status has the same bytes as a read one. With no_erasing the
// pushes stop during the erase, while a GET still shows that state.
std::optional<std::vector<std::uint8_t>> UpgradeDevice::push() {
  if (options_.upgrade_faults.no_erasing && state_ == State::Erasing) return std::nullopt;
  return get(SimResource{.id = kUpgradeStatusId, .path = "upgrade_status"});
}

// The outer optional is empty for a resource that does not belong here. An answer whose reply is
// empty means the request was lost on its way, and the host hears nothing.
std::optional<UpgradeDevice::SetAnswer> UpgradeDevice::set(const SimResource& res,
                                                           std::span<const std::uint8_t> body) {
  if (is(res, kUpgradeControlId, "upgrade_control")) return SetAnswer{control(body)};
  if (is(res, kUpgradeDataId, "upgrade_data")) {
    // Comparing the count before and after tells an accepted chunk from a lost or refused one, so
    // only the reply to the chunk that completes the image is delayed.
    const unsigned taken = chunks_;
    SetAnswer answer{chunk(body)};
    // The chunk that made the image whole.
    if (chunks_ != taken && received_ == total_)
      answer.late = std::chrono::milliseconds(options_.upgrade_faults.last_chunk_late_ms);
    return answer;
  }
  if (is(res, kSlaveRollbackControlId, "slave_rollback_control")) {
    if (options_.rollback.has("modules-lost")) {
      // Lost on the way, every copy of it: the hand never hears of it and answers nothing.
      trace(R"({"modules_command_lost":true})");
      return SetAnswer{std::nullopt};
    }
    return SetAnswer{start_module_rollback(body)};
  }
  if (is(res, kMasterRollbackControlId, "master_rollback_control"))
    return SetAnswer{start_master_rollback(body)};
  if (is(res, kBundleControlId, "bundle_upgrade_control")) {
    // The body is the 8 target bytes as they are; the reply a call's bytes behind their length.
    trace(fmt::format(R"({{"bundle_target":"{}"}})", base::hex_lower(body)));
    const std::string& text = options_.bundle.reply;
    // "ok" and an empty text both count as acceptance. Any other text is a refusal, and
    // "slave_upgrade_error" then gives the refusal code until a later target is accepted.
    bundle_refused_ = text != "ok" && !text.empty();
    // With the text "ok" the whole reply is 00 00 01 02 6F 6B: the status prefix, the length 2 and
    // the two characters. The length has a single byte.
    auto reply = upgrade_status_prefix(0);
    reply.push_back(static_cast<std::uint8_t>(text.size()));
    reply.insert(reply.end(), text.begin(), text.end());
    return SetAnswer{reply};
  }
  return std::nullopt;
}

// Status 14 answers a body that cannot be decoded and an action that is neither Cancel nor
// Prepare. Prepare starts over from any state and resets the counters of the transfer before its
// first erase step.
std::vector<std::uint8_t> UpgradeDevice::control(std::span<const std::uint8_t> body) {
  const auto request = core::compact_decode<core::UpgradeControlRequest>(body);
  if (!request) return upgrade_status_prefix(14);
  if (request->action == core::UpgradeAction::Cancel) {
    // Cancel works in any state. It stops the waiting step and forgets the erase, so chunks are
    // refused until another Prepare has run.
    if (timer_) timer_->cancel();
    erased_ = false;
    to_state(State::Idle);
    return upgrade_status_prefix(0);
  }
  if (request->action != core::UpgradeAction::Prepare) return upgrade_status_prefix(14);
  trace(fmt::format(R"({{"upgrade_prepare":{}}})", request->total_size));
  // A size of 0 or above 67,108,864 bytes fails before anything is reset, so the other slot keeps
  // its image. The limit itself is accepted.
  if (request->total_size == 0 || request->total_size > kFlashBytes) {
    to_state(State::Failed, 0, kTooLarge);
    return upgrade_status_prefix(0);
  }
  total_ = request->total_size;
  received_ = 0;
  chunks_ = 0;
  requests_ = 0;
  dropped_once_ = false;
  erased_ = false;
  chunk_held_ = false;  // of an earlier transfer
  digest_.finish();     // starts a new digest
  // The other slot loses its image here, before the erase begins. A transfer that breaks off later
  // leaves no valid backup, and a master rollback then stays on the running slot.
  slots_[1 - active_] = {};
  to_state(State::Erasing, 0);
  erase_tick(0);
  return upgrade_status_prefix(0);
}

// Runs in ten equal steps and reports step * 10 as progress. With erase_ms at 2000, Erasing climbs
// from 0 to 90 in steps of 200 ms and Ready comes at 2000 ms. With early_ready the whole erase
// takes 300 ms, whatever erase_ms says.
void UpgradeDevice::erase_tick(unsigned step) {
  const auto& faults = options_.upgrade_faults;
  const unsigned erase_ms = faults.early_ready ? 300 : options_.erase_ms;
  if (step == 5 && (faults.drop_while_erasing || faults.erase_lost)) {
    // The link drops in the middle of the erase; the device comes back idle, erased or (its
    // erase lost with the restart) not.
    trace(fmt::format(R"({{"upgrade_erase_drop":true,"erased":{}}})", !faults.erase_lost));
    // chunk() accepts Idle as well as Ready while erased_ is set. A kept erase therefore lets the
    // host send its chunks after the restart without another Prepare, and a lost one makes the
    // first chunk fail with kBadState.
    erased_ = !faults.erase_lost;
    to_state(State::Idle);
    admin_.restart();
    return;
  }
  if (step == 10) {
    // erased_ is still false on this way out, so chunks stay refused after a failed erase.
    if (faults.erase_fail) {
      to_state(State::Failed, 0, *faults.erase_fail);
      return;
    }
    erased_ = true;
    to_state(State::Ready);
    return;
  }
  to_state(State::Erasing, static_cast<std::uint8_t>(step * 10));
  after(std::chrono::milliseconds(erase_ms / 10), [this, step] { erase_tick(step + 1); });
}

// Feeds the held chunk to the digest at most once, because the flag is cleared first. Whoever
// calls first does the work, the front end after the reply or the next chunk(), and the bytes
// enter the digest in order both ways.
void UpgradeDevice::hash_held_chunk() {
  if (!chunk_held_) return;
  chunk_held_ = false;
  digest_.update(std::span<const std::uint8_t>(held_chunk_));
}

std::optional<std::vector<std::uint8_t>> UpgradeDevice::chunk(std::span<const std::uint8_t> body) {
  hash_held_chunk();  // the previous chunk's, when its turn has not come yet
  auto request = core::compact_decode<core::UpgradeDataRequest>(body);
  if (!request) return upgrade_status_prefix(14);
  // Requests counts each decodable one, including those that the faults below lose or refuse,
  // while chunks_ counts accepted ones. The image trace prints both, so a test can see how many
  // were repeated.
  ++requests_;
  const unsigned index = chunks_;  // the chunk this request carries, when it is the next one
  // The index stays the same until a chunk is accepted, so a repeated request meets the same fault
  // again. drop_chunk therefore needs its own flag to act once; lose_chunk swallows each repeat,
  // and fail_chunk answers each with status 5.
  const auto& faults = options_.upgrade_faults;
  if (faults.drop_chunk && *faults.drop_chunk == index && !dropped_once_) {
    dropped_once_ = true;  // the request is lost on the way: the device never saw it
    trace(fmt::format(R"({{"upgrade_chunk_dropped":{}}})", index));
    return std::nullopt;
  }
  if (faults.lose_chunk && *faults.lose_chunk == index) {
    trace(fmt::format(R"({{"upgrade_chunk_lost":{}}})", index));  // never seen by the device
    return std::nullopt;
  }
  if (faults.fail_chunk && *faults.fail_chunk == index) {
    trace(fmt::format(R"({{"upgrade_chunk_refused":{}}})", index));
    return upgrade_status_prefix(5);
  }
  // Chunks need a finished erase and a state that can take data. Otherwise the failure shows in
  // the status with kBadState, and the reply still says 0.
  if (!erased_ || (state_ != State::Ready && state_ != State::Receiving && state_ != State::Idle)) {
    to_state(State::Failed, 0, kBadState);
    return upgrade_status_prefix(0);
  }
  const bool first = received_ == 0;
  // Summed in 64 bits, so a large chunk cannot wrap round and appear to fit.
  const std::uint64_t end = std::uint64_t{received_} + request->data.size();
  const bool whole_fits = end <= total_;
  // Chunks have to arrive without gaps or repeats. The first states the total size, the others
  // state 0, and is_last is set exactly when the end is reached. For 1000 bytes in chunks of 400
  // the offsets are 0, 400 and 800, the total sizes 1000, 0 and 0, and only the last, with 200
  // bytes, has the flag.
  const bool ok = !request->data.empty() && request->offset == received_ &&
                  (first ? request->total_size == total_ : request->total_size == 0) &&
                  whole_fits && request->is_last == (end == total_);
  if (!ok) {
    trace(fmt::format(
        R"({{"upgrade_bad_chunk":{},"offset":{},"total_size":{},"len":{},"is_last":{}}})", index,
        request->offset, request->total_size, request->data.size(), request->is_last));
    // One bad chunk ends the transfer: with the erase forgotten, the host has to send Prepare
    // again.
    erased_ = false;
    to_state(State::Failed, 0, kInvalidOffset);
    return upgrade_status_prefix(0);
  }
  if (first)
    trace(fmt::format(R"({{"upgrade_first_chunk":{},"total_size":{}}})", request->data.size(),
                      request->total_size));
  // The version is taken from bytes 4 to 6 of the image. A first chunk below 7 bytes leaves the
  // earlier version in place.
  if (first && request->data.size() >= 7) {
    for (int i = 0; i < 3; ++i) image_version_[i] = request->data[4 + i];
  }
  received_ = static_cast<std::uint32_t>(end);
  ++chunks_;
  // Multiplied in 64 bits, since 50,000,000 received bytes times 100 no longer fit in 32.
  to_state(State::Receiving, static_cast<std::uint8_t>(std::uint64_t{received_} * 100 / total_));
  if (!request->is_last) {
    // Hashed once the reply is out, while the host prepares its next chunk: a device that
    // answers each chunk as soon as it has checked it. The front end says when (no turn
    // through the context's queue, whose reactor would poll first).
    held_chunk_.swap(request->data);
    chunk_held_ = true;
    return upgrade_status_prefix(0);
  }
  // The last chunk is hashed at once because the digest is needed below. The one before it was
  // hashed on entry, so the order holds.
  digest_.update(std::span<const std::uint8_t>(request->data));

  // The image is whole: the slot becomes valid with its digest, and the device processes it.
  Slot& slot = slots_[1 - active_];
  slot.valid = true;
  // The version that will run comes from the image's own bytes or from the option, as
  // upgrade_to_image selects.
  const std::uint8_t* boots = options_.upgrade_to_image ? image_version_ : options_.upgrade_to;
  slot.version = {boots[0], boots[1], boots[2]};
  const auto digest = digest_.finish();
  slot.sha256 = base::hex_lower(digest);
  // The erased space is used up, so another image needs its own Prepare.
  erased_ = false;
  trace(fmt::format(R"({{"upgrade_image":{},"chunks":{},"requests":{},"sha256":"{}"}})", received_,
                    chunks_, requests_, slot.sha256));
  // Silence and processing both start from the timer, not from this call, so the reply to the last
  // chunk is returned while the state is still Receiving.
  if (faults.silent_after_transfer) {
    after(std::chrono::milliseconds(50), [this] { options_.never_reply = true; });
  } else if (faults.idle_forever) {
    // Idle before the reply goes out: a status poll must never see the transfer's own state,
    // however late the simulator's thread runs, or it reads Receiving -> Idle as a reboot.
    to_state(State::Idle);
  } else {
    after(std::chrono::milliseconds(100), [this] { process_tick(0); });
  }
  return upgrade_status_prefix(0);
}

// Mirrors erase_tick(): ten steps of process_ms / 10 each. With 5000 ms, Upgrading climbs from 0
// to 90 in steps of 500 ms before the outcome is decided at step 10.
void UpgradeDevice::process_tick(unsigned step) {
  const auto& faults = options_.upgrade_faults;
  if (step == 5 && faults.restart_while_processing) {
    // The link drops halfway through the install; the device comes back idle on the firmware
    // it ran, the new image not booted.
    trace(R"({"upgrade_process_drop":true})");
    // With the flag down, booted() stays on the running slot, although the new image's slot
    // remains valid.
    reboot_into_new_ = false;
    to_state(State::Idle);
    admin_.restart();
    return;
  }
  if (step == 10) {
    if (faults.process_fail) {
      to_state(State::Failed, 0, *faults.process_fail);
      return;
    }
    // The slots change on the spot here and Completed is reported, with no restart and no call of
    // booted().
    if (faults.no_reboot) {
      active_ = 1 - active_;
      set_version(options_.fw, slots_[active_].version);
      to_state(State::Completed, 100);
      return;
    }
    to_state(State::Rebooting);
    // Set before the restart is armed, because booted() enters the new slot only with this flag.
    // The 300 ms leave the host time to see Rebooting.
    reboot_into_new_ = true;
    after(std::chrono::milliseconds(300), [this] { admin_.restart(); });
    return;
  }
  to_state(State::Upgrading, static_cast<std::uint8_t>(step * 10));
  after(std::chrono::milliseconds(options_.process_ms / 10),
        [this, step] { process_tick(step + 1); });
}

// Applies the slot change that was asked for before the restart. A pending master rollback comes
// first and returns early; otherwise a finished upgrade enters its slot, provided it is valid, and
// the device goes back to Idle.
void UpgradeDevice::booted() {
  if (master_switch_pending_) {
    // The rollback's restart: the master runs its other, valid slot.
    master_switch_pending_ = false;
    // Marks the rollback's restart as done, even when the backup turns out invalid. From here
    // next_health() walks its list and module_versions() applies its slave faults.
    switched_ = true;
    const auto& faults = options_.rollback;
    if (!slots_[1 - active_].valid) {
      // The boot enters only a valid slot: a backup that an unfinished upgrade erased or
      // half wrote is passed over, and the master runs the slot it ran before.
      trace(fmt::format(R"({{"rollback_booted":"{}","backup_invalid":true}})",
                        version_text(options_.fw)));
      return;
    }
    active_ = 1 - active_;
    set_version(options_.fw, slots_[active_].version);
    // These faults falsify only what master_version_detail reports; the firmware version has
    // already changed. "master-bytes" flips the last kept byte, so 0x02 becomes 0xFD.
    if (!faults.has("master-same")) master_.active = static_cast<std::uint8_t>(active_);
    if (faults.has("master-state")) master_.state[active_] = 2;
    if (faults.has("master-bytes")) master_.kept[7] ^= 0xFF;
    std::uint32_t on_backup = 0;  // the joint modules that run their other slot
    for (unsigned bit = 0; bit < 25; ++bit) {
      if ((kJointModules >> bit & 1u) != 0 && modules_[bit].active == 1) on_backup |= 1u << bit;
    }
    trace(fmt::format(R"({{"rollback_booted":"{}"}})", version_text(options_.fw)));
    trace(fmt::format(R"({{"modules_on_backup":"0x{:08X}"}})", on_backup));
    return;
  }
  if (reboot_into_new_ && slots_[1 - active_].valid) {
    active_ = 1 - active_;
    set_version(options_.fw, slots_[active_].version);
    master_.active = static_cast<std::uint8_t>(active_);
    master_.state[active_] = 3;
    trace(fmt::format(R"({{"upgrade_booted":"{}"}})", version_text(options_.fw)));
  }
  reboot_into_new_ = false;
  // An idle device whose erase survived is left alone, which is the case after the link drop in
  // erase_tick(). In the other cases the restart sets Idle again.
  if (state_ != State::Idle || !erased_) to_state(State::Idle);
}

std::vector<std::uint8_t> UpgradeDevice::module_status() {
  // The first read under this fault stops after three bytes, without the count of failed nodes.
  // Later reads are complete.
  if (options_.rollback.has("short-status") && !short_status_sent_) {
    short_status_sent_ = true;
    return {module_global_, module_total_, module_done_};
  }
  const bool failed = module_global_ == 4;
  std::vector<std::uint8_t> out = {
      module_global_, module_total_, module_done_,
      static_cast<std::uint8_t>(failed ? options_.bundle.failed_nodes.size() : 0)};
  if (!failed) return out;
  for (const auto& [bus, node, code] : options_.bundle.failed_nodes) {
    out.insert(out.end(),
               {static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(node), 0xF0, 0,
                static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8)});
  }
  out.insert(out.end(), {1, 3, 0x00, 0, 0, 0});  // a module that did not fail
  return out;
}

// The running slot comes first, then the 8 kept bytes and the two slot states, 11 bytes in all.
std::vector<std::uint8_t> UpgradeDevice::master_detail() const {
  std::vector<std::uint8_t> out = {master_.active};
  out.insert(out.end(), master_.kept.begin(), master_.kept.end());
  out.insert(out.end(), master_.state.begin(), master_.state.end());
  return out;
}

// The first byte counts the records and is raised by add() itself, so it stays right under the
// faults: 20 joint modules normally, 19 with one left out and 21 with one listed twice.
std::vector<std::uint8_t> UpgradeDevice::module_versions() const {
  const auto& faults = options_.rollback;
  // The lowest target bit is undefined for an empty target, so 25 stands in for it, a number the
  // loop does not reach.
  const unsigned first_target =
      module_target_ == 0 ? 25u : static_cast<unsigned>(__builtin_ctz(module_target_));
  std::vector<std::uint8_t> out = {0};
  auto add = [&](unsigned bit) {
    const SlotRecord& r = modules_[bit];
    out.insert(out.end(), {static_cast<std::uint8_t>(bit / 5),
                           static_cast<std::uint8_t>(bit % 5 + 1), r.active});
    out.insert(out.end(), r.kept.begin(), r.kept.end());
    out.insert(out.end(), r.state.begin(), r.state.end());
    ++out[0];
  };
  for (unsigned bit = 0; bit < 25; ++bit) {
    if ((kJointModules >> bit & 1u) == 0) continue;
    // The slave faults wait for the master's restart, while "modules-unlisted" acts as soon as a
    // module rollback has started.
    const bool first = switched_ && bit == first_target;
    if (first && faults.has("slave-missing")) continue;
    if (module_rollback_ && bit == first_target && faults.has("modules-unlisted")) continue;
    add(bit);
    if (first && faults.has("slave-twice")) add(bit);
  }
  return out;
}

// Takes 5 bytes, 0x01 and a bitmap with its low byte first. 01 0F 00 00 00 asks for bits 0 to 3,
// nodes 1 to 4 of finger 0, and sets the total to 4.
std::vector<std::uint8_t> UpgradeDevice::start_module_rollback(std::span<const std::uint8_t> body) {
  if (body.size() != 5 || body[0] != 0x01) return upgrade_status_prefix(14);
  const std::uint32_t bitmap = std::uint32_t{body[1]} | std::uint32_t{body[2]} << 8 |
                               std::uint32_t{body[3]} << 16 | std::uint32_t{body[4]} << 24;
  if (options_.rollback.has("modules-refused")) {
    // Refused as a request of no session the hand holds: no module takes it.
    trace(R"({"modules_command_refused":17})");
    return upgrade_status_prefix(17);
  }
  trace(fmt::format(R"({{"slave_rollback":"0x{:08X}"}})", bitmap));
  // Bits that are not joint modules are dropped before the total is counted; the trace above shows
  // the bitmap as it was sent. Target and total have to be set before module_tick(), which may run
  // within this call.
  module_target_ = bitmap & kJointModules;
  module_rollback_ = true;
  module_total_ = static_cast<std::uint8_t>(__builtin_popcount(module_target_));
  module_done_ = 0;
  const auto& faults = options_.rollback;
  const bool at_once = faults.has("modules-idle") || quiet_modules();
  // The first status byte is 0 for idle and 1 while the modules roll back; module_tick() sets 3
  // when they are done and 4 when they failed.
  module_global_ = at_once || faults.has("modules-late") ? 0 : 1;
  if (at_once) {
    module_tick();  // switched at once, reported idle
  } else if (faults.has("modules-late")) {
    // Idle past the host's grace, then the modules roll back as they would have.
    after(std::chrono::milliseconds(9000), [this] {
      trace(R"({"modules_left_idle":true})");
      module_global_ = 1;
      after(std::chrono::milliseconds(options_.process_ms), [this] { module_tick(); });
    });
  } else {
    after(std::chrono::milliseconds(options_.process_ms), [this] { module_tick(); });
  }
  freeze_at("modules-command");  // the command taken, its reply held back by the freeze
  auto reply = upgrade_status_prefix(0);
  reply.push_back(0);  // an empty reply
  return reply;
}

// Ends a module rollback in one go: it switches the target modules, records them and sets the
// final status, as far as the faults allow.
void UpgradeDevice::module_tick() {
  const auto& faults = options_.rollback;
  if (faults.has("modules-fail")) {
    // One module short of the total, 19 of 20, and no module changes its slot.
    module_done_ = static_cast<std::uint8_t>(module_total_ - 1);
    module_global_ = 4;
    return;
  }
  const bool quiet = quiet_modules();
  for (unsigned bit = 0; bit < 25; ++bit) {
    if ((module_target_ >> bit & 1u) == 0) continue;
    // "slave-same" holds back the lowest target. "modules-part" holds back bits 10 and up, so of
    // all 20 joints only the 8 of the first two fingers switch.
    const bool keep =
        (faults.has("slave-same") && bit == static_cast<unsigned>(__builtin_ctz(module_target_))) ||
        (faults.has("modules-part") && bit >= 10);  // all but the thumb's and the index's
    // Flipped rather than set, so a second rollback returns the module to its earlier slot.
    if (!keep) modules_[bit].active ^= 1u;
    // A quiet switch leaves the rolled-back bits, the done count and the status untouched, so the
    // host can see it only in "slave_version".
    if (!quiet) rolled_back_ |= 1u << bit;
  }
  if (!quiet) module_done_ = module_total_;
  if (!faults.has("modules-idle") && !quiet) module_global_ = 3;
  std::uint32_t on_other = 0;  // the joint modules that run their second slot
  for (unsigned bit = 0; bit < 25; ++bit) {
    if ((kJointModules >> bit & 1u) != 0 && modules_[bit].active == 1) on_other |= 1u << bit;
  }
  trace(fmt::format(R"({{"modules_switched":"0x{:08X}"}})", on_other));
}

// "modules-part" is quiet as well: its partial switch goes unreported.
bool UpgradeDevice::quiet_modules() const {
  return options_.rollback.has("modules-quiet") || options_.rollback.has("modules-part");
}

std::vector<std::uint8_t> UpgradeDevice::start_master_rollback(std::span<const std::uint8_t> body) {
  if (body.size() != 1 || body[0] != 1) return upgrade_status_prefix(14);
  // The command is taken whatever the backup slot holds; the boot decides (see booted()).
  trace(R"({"master_rollback":"accepted"})");
  // booted() reads this flag after the restart, so it has to be set before the restart is armed.
  // The delay lets the reply be returned first.
  master_switch_pending_ = true;
  freeze_at("master");
  after(std::chrono::milliseconds(300), [this] { admin_.restart(); });
  auto reply = upgrade_status_prefix(0);
  reply.push_back(0);
  return reply;
}

void UpgradeDevice::on_read(std::string_view path) {
  // Nonzero bits mean that modules were reported as rolled back, now or earlier with "stale-bits".
  // Reads before that do not trigger the freeze.
  if (path == "node_online" && rolled_back_ != 0) freeze_at("joints");
}

// Callers name the step they have reached, and only the one chosen in the options freezes the
// device. It happens once, so repeated status reads do not freeze it again.
void UpgradeDevice::freeze_at(std::string_view step) {
  const auto& freeze = options_.rollback.freeze;
  if (!freeze || freeze->first != step || frozen_once_) return;
  frozen_once_ = true;
  admin_.freeze(freeze->second);
}

// Gives 1 until the rollback's restart, then one list entry for each read, and the last entry from
// there on. A list of 2, 1 reads as 2, 1, 1. It needs at least one entry, since the index is
// limited to size() - 1.
std::uint8_t UpgradeDevice::next_health() {
  if (!switched_) return 1;
  const auto& list = options_.rollback.health_after;
  const std::uint8_t health = list[std::min(health_at_, list.size() - 1)];
  if (health_at_ < list.size()) ++health_at_;
  if (health == 6 || health == 7) {
    trace(fmt::format(R"({{"health_reboot":{}}})", health));
    // The value is returned now and the restart follows 200 ms later. If such a value ends the
    // list, each further read arms another restart.
    after(std::chrono::milliseconds(200), [this] { admin_.restart(); });
  }
  return health;
}

}  // namespace ovix::sim
