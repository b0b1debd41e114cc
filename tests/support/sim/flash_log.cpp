/*
 * Plays the flash log of the simulated device: script lines become records, the records are laid
 * end to end as one byte string, and clients read that string back in pieces. A read takes two
 * steps: a SET stores the token, offset and length asked for, and a later GET builds its answer
 * from those stored values. The key-values work the same way with a stored space and key. A
 * request whose token is not the log's current one gets no data, and the restart fault changes the
 * token in the middle of a read.
 */
#include "flash_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "wire.hpp"

namespace ovix::sim {
namespace {

// An id alone does not claim a resource: `get` and `set` compare the path as well, so another
// resource with one of these numbers yields nullopt.
constexpr std::uint16_t kRecordStateId = 400;
constexpr std::uint16_t kRecordWindowId = 401;
constexpr std::uint16_t kHeadId = 402;
constexpr std::uint16_t kChunkRequestId = 403;
constexpr std::uint16_t kChunkId = 404;
constexpr std::uint16_t kKvRequestId = 405;
constexpr std::uint16_t kKvGetId = 406;
// Caps the data of one window whatever length was asked; chunk replies do not use it.
constexpr std::uint16_t kWindowLimit = 1024;

// Low byte first: status 14 becomes 0E 00 01.
std::vector<std::uint8_t> set_status(std::uint16_t status) {
  return {static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8), 0x01};
}

// Checks no bounds, so callers test the body's size first. The top byte is cast before its shift
// because as a plain int it could reach the sign bit.
std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void flash_trace(const SimOptions& o, const std::string& line) {
  if (!o.trace) return;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// The payload is built first because its length precedes it. Level 3, target "a" and message "hi"
// take 1 + 2 + 3 = 6 payload bytes, so the record is 16 bytes long.
std::vector<std::uint8_t> flash_record_bytes(const FlashRecord& record) {
  wire::Writer payload;
  payload.varint(record.level).text(record.target).text(record.message);
  wire::Writer w;
  w.le64(record.timestamp_ms)
      .le16(static_cast<std::uint16_t>(payload.bytes().size()))
      .raw(payload.bytes());
  return w.take();
}

Result<std::vector<FlashRecord>, std::string> read_flash_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot open " + path);
  std::vector<FlashRecord> out;
  std::string line;
  // Blank lines are skipped but still counted, so errors name the line as an editor shows it.
  for (unsigned n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t tab = line.find('\t', at);
      if (tab == std::string::npos)
        return fail(fmt::format("line {}: expected four fields separated by tabs", n));
      cells.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    // The rest of the line is the message, so it may itself contain tabs.
    cells.push_back(line.substr(at));
    FlashRecord r;
    char tail = 0;
    unsigned long long ts = 0;
    unsigned level = 0;
    // The extra %c catches trailing characters: "12x" converts two items instead of one and is
    // refused.
    if (std::sscanf(cells[0].c_str(), "%llu%c", &ts, &tail) != 1 ||
        std::sscanf(cells[1].c_str(), "%u%c", &level, &tail) != 1) {
      return fail(fmt::format("line {}: bad timestamp or level", n));
    }
    r.timestamp_ms = ts;
    r.level = level;
    r.target = cells[2];
    for (std::size_t i = 0; i < cells[3].size(); ++i) {
      // Only a backslash followed by n is replaced; any other backslash is kept as it stands, and
      // there is no escape for the backslash itself.
      if (cells[3][i] == '\\' && i + 1 < cells[3].size() && cells[3][i + 1] == 'n') {
        r.message += '\n';
        ++i;
      } else {
        r.message += cells[3][i];
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void add_flash_log_resources(ResourceTable& table, const SimOptions& o) {
  const std::string& protocol = o.flash.protocol;
  for (auto& type : table.types) {
    if (type.type_id != 1) continue;  // the root node's type
    auto add = [&](std::uint16_t id, std::string path, std::uint8_t access) {
      type.resources.push_back(
          {.id = id, .path = std::move(path), .schema_id = 0, .access = access});
    };
    // Any other non-empty protocol name gets the chunk resources; an empty one gets neither set.
    if (protocol == "window") {
      add(kRecordStateId, "log/record_state", kGet);
      add(kRecordWindowId, "log/read_record_window", kGet | kSet);
    } else if (!protocol.empty()) {
      add(kHeadId, "flash_log/head", kGet);
      add(kChunkRequestId, "flash_log/chunk_req", kSet);
      add(kChunkId, "flash_log/chunk", kGet);
    }
    if (o.flash.kv_resources) {
      add(kKvRequestId, "flash_log/kv_req", kSet);
      add(kKvGetId, "flash_log/kv_get", kGet);
    }
  }
}

// Keeps a reference to the options, which must outlive this object. Records of 16 and 20 bytes
// leave the ends 16 and 36.
FlashLog::FlashLog(const SimOptions& options) : options_(options) {
  for (const FlashRecord& r : options.flash.records) {
    const auto bytes = flash_record_bytes(r);
    log_.insert(log_.end(), bytes.begin(), bytes.end());
    record_ends_.push_back(log_.size());
  }
}

// Ignores the count: a fault tested here lasts for the whole run, unlike one tested with `take`.
bool FlashLog::fault(std::string_view name) const {
  for (const auto& [n, count] : options_.flash.faults) {
    if (n == name) return true;
  }
  return false;
}

// The caller owns the counter, so each fault is used up separately. With a count of 2 the first
// two calls return true and later ones false.
bool FlashLog::take(std::string_view name, unsigned& used) const {
  for (const auto& [n, count] : options_.flash.faults) {
    if (n != name) continue;
    if (used >= count) return false;
    ++used;
    return true;
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> FlashLog::get(const SimResource& res) {
  switch (res.id) {
    case kRecordStateId: {
      if (res.path != "log/record_state") return std::nullopt;
      wire::Writer w;
      w.u8(2);
      // Wears off after its count, so a client that keeps polling gets the token in the end.
      if (take("not-ready", not_ready_)) {
        w.u8(1).le32(0);
      } else if (fault("no-flash")) {
        w.u8(2).le32(0);
      } else if (fault("storage")) {
        w.u8(3).le32(0);
      } else {
        w.u8(0).le32(token_);
      }
      return w.take();
    }
    case kRecordWindowId:
      if (res.path != "log/read_record_window") return std::nullopt;
      return window_reply();
    case kHeadId: {
      if (res.path != "flash_log/head") return std::nullopt;
      wire::Writer w;
      w.le32(token_).le32(static_cast<std::uint32_t>(log_.size())).le32(0).le64(0);
      return w.take();
    }
    case kChunkId:
      if (res.path != "flash_log/chunk") return std::nullopt;
      return chunk_reply();
    case kKvGetId: {
      if (res.path != "flash_log/kv_get") return std::nullopt;
      wire::Writer w;
      for (const auto& [space, key, value] : options_.flash.kv) {
        if (space == kv_space_ && key == kv_key_) {
          w.u8(2).le32(value);
          return w.take();
        }
      }
      w.u8(255).le32(0);  // no such key
      return w.take();
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> FlashLog::set(const SimResource& res,
                                                       std::span<const std::uint8_t> body) {
  if (res.id == kRecordWindowId && res.path == "log/read_record_window") {
    // One version byte, then token, offset and length (1 + 4 + 4 + 2). A refused body leaves the
    // previous request in place.
    if (body.size() != 11 || body[0] != 2) return set_status(14);
    asked_token_ = le32_at(body, 1);
    asked_offset_ = le32_at(body, 5);
    asked_length_ = static_cast<std::uint16_t>(body[9] | body[10] << 8);
    asked_ = true;
    return set_status(0);
  }
  if (res.id == kChunkRequestId && res.path == "flash_log/chunk_req") {
    if (body.size() != 10) return set_status(14);
    asked_token_ = le32_at(body, 0);
    asked_offset_ = le32_at(body, 4);
    asked_length_ = static_cast<std::uint16_t>(body[8] | body[9] << 8);
    asked_ = true;
    return set_status(0);
  }
  if (res.id == kKvRequestId && res.path == "flash_log/kv_req") {
    if (body.size() != 2) return set_status(14);
    kv_space_ = body[0];
    kv_key_ = body[1];
    return set_status(0);
  }
  return std::nullopt;
}

// The request stays stored after the answer, so a second GET without a new SET is answered for the
// same window.
std::vector<std::uint8_t> FlashLog::window_reply() {
  wire::Writer w;
  const auto head = [&](std::uint8_t kind, std::uint32_t offset) {
    w.u8(2).u8(kind).le32(asked_token_).le32(offset).le16(asked_length_);
  };
  if (!asked_) {
    head(3, 0);
    return w.u8(0).take();
  }
  if (take("foreign", foreign_)) {
    // The echoed offset is one too high, so the reply appears to belong to another request.
    head(0, asked_offset_ + 1);
    return w.u8(1).take();
  }
  if (take("busy", busy_)) {
    head(4, asked_offset_);
    return w.u8(0).take();
  }
  if (fault("malformed")) {
    w.u8(3).u8(0).le32(asked_token_).le32(asked_offset_).le16(asked_length_).u8(1);  // version 3
    return w.take();
  }
  // Must come before the token check, which then refuses this very request. Offset 0 is spared, so
  // the restart strikes only a read already under way.
  if (asked_offset_ > 0 && take("restart", restarts_)) {
    ++token_;  // the log restarted: the reader's token is stale
    flash_trace(options_, R"({"flash_log":"restarted"})");
  }
  if (asked_token_ != token_) {
    head(1, asked_offset_);
    return w.u8(0).take();
  }
  // An offset equal to the size passes and yields an empty last window; a larger one must stop
  // here, before `subspan`.
  if (fault("refuse") || asked_offset_ > log_.size()) {
    head(2, asked_offset_);
    return w.u8(0).take();
  }
  if (fault("storage")) {
    head(3, asked_offset_);
    return w.u8(0).take();
  }
  // Whole records from the offset, as many as the asked length holds.
  const std::size_t limit = std::min<std::size_t>(asked_length_, kWindowLimit);
  // With ends 16, 36 and 60, offset 16 and limit 30, the window stops at 36, as reaching 60 would
  // take 44 bytes. If not even the first record fits, the window is empty and not marked last.
  std::size_t end = asked_offset_;
  for (std::size_t e : record_ends_) {
    if (e <= asked_offset_) continue;
    if (e - asked_offset_ > limit) break;
    end = e;
  }
  const bool last = end == log_.size();
  head(0, asked_offset_);
  w.u8(last ? 1 : 0);
  w.raw(std::span(log_).subspan(asked_offset_, end - asked_offset_));
  flash_trace(options_, fmt::format(R"({{"flash_window":{{"offset":{},"length":{}}}}})",
                                    asked_offset_, end - asked_offset_));
  return w.take();
}

std::vector<std::uint8_t> FlashLog::chunk_reply() {
  wire::Writer w;
  // Without the echo a reply carries no token or offset, so the foreign fault has nothing to
  // falsify and is passed over.
  const bool echo = options_.flash.protocol != "chunk-no-echo";
  if (!asked_) return w.u8(0xFF).take();
  if (echo && take("foreign", foreign_)) {
    w.u8(1).le32(asked_token_).le32(asked_offset_ + 1).le16(asked_length_).u8(0);
    return w.take();
  }
  if (fault("malformed")) return w.u8(1).take();  // [1] alone
  if (asked_offset_ > 0 && take("restart", restarts_)) {
    ++token_;
    flash_trace(options_, R"({"flash_log":"restarted"})");
  }
  if (asked_token_ != token_) return w.u8(0xFE).take();
  if (fault("refuse") || asked_offset_ > log_.size()) return w.u8(0xFD).take();
  if (fault("storage")) return w.u8(0xFF).take();
  if (fault("unknown-status")) return w.u8(0x42).take();
  // Chunks are cut at any byte, even inside a record: a log of 60 bytes read at offset 50 with
  // length 30 gives 10 bytes.
  const std::size_t end =
      std::min<std::size_t>(log_.size(), std::size_t{asked_offset_} + asked_length_);
  // This fault reports success with no data, even when bytes remain.
  const auto data = fault("empty-ok") ? std::span<const std::uint8_t>()
                                      : std::span(log_).subspan(asked_offset_, end - asked_offset_);
  if (echo) {
    w.u8(1).le32(asked_token_).le32(asked_offset_).le16(asked_length_);
  } else {
    w.u8(0);
  }
  w.raw(data);
  flash_trace(options_, fmt::format(R"({{"flash_chunk":{{"offset":{},"length":{}}}}})",
                                    asked_offset_, data.size()));
  return w.take();
}

}  // namespace ovix::sim
