// Feeds arbitrary bytes to the device-log packet decoder, over the simulated firmware's table
// and one of every argument type: it may refuse them, but never crashes or reads past them;
// what it accepts has a known level and a UTF-8 message, and the framing it undoes is undone
// again after the packet is framed anew.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/text/utf8.hpp"
#include "sdk/device_log/device_log_decoding.hpp"
#include "support/sim/device_log.hpp"

namespace {

const ovix::sdk::LogTable& fuzz_table() {
  static const ovix::sdk::LogTable table = [] {
    auto lines = ovix::sim::sim_log_table();
    lines.push_back(
        {5, 0, "{=u8}{=u16}{=u32}{=u64}{=i8}{=i16}{=i32}{=i64}{=f32}{=f64}{=bool}{=str}{{}}"});
    lines.push_back({6, 255, "{=str}{=str}{=str}"});
    auto parsed = ovix::sdk::log_table_from_elf(
        ovix::sim::elf_file({{".ovix_log", ovix::sim::log_table_section(lines)}}));
    if (!parsed) std::abort();
    return *parsed;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk;
  const std::span<const std::uint8_t> bytes(data, size);
  const LogTable& table = fuzz_table();

  // The input as a packet.
  if (auto record = render_log_packet(table, bytes, size)) {
    if (record->value != size) std::abort();
    if (!record->level.empty() && record->level != "Trace" && record->level != "Debug" &&
        record->level != "Info" && record->level != "Warn" && record->level != "Error") {
      std::abort();
    }
    if (!ovix::base::is_valid_utf8(std::string_view(record->message))) std::abort();
  }
  if (auto frame = cobs_decode(bytes)) {
    if (frame->size() > size) std::abort();
    auto again = cobs_decode(ovix::sim::cobs_encode(*frame, size % 2 == 0));
    if (!again || *again != *frame) std::abort();
  }

  // The input as a frame: framed, it reaches the decoder whole.
  const std::vector<std::uint8_t> packet = ovix::sim::cobs_encode(bytes);
  auto back = cobs_decode(packet);
  if (size == 0 ? back.has_value() && !back->empty()
                : !back || *back != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {
    std::abort();
  }
  auto decoded = decode_log_packet(table, packet);
  if (decoded && decoded->level && *decoded->level > 4) std::abort();
  if (!decoded && size >= 2 && decoded.error().kind == LogDecodeError::Kind::Framing) std::abort();
  return 0;
}
