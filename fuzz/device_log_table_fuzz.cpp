// Feeds arbitrary bytes to the reader of a firmware ELF file's log table, both as a whole file
// and as the contents of a well-formed file's table section: it may refuse them, but never
// crashes, reads outside them or reserves memory by a size they announce, and what it accepts
// is a table whose every entry decodes a frame of its own arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/text/utf8.hpp"
#include "sdk/device_log/device_log_decoding.hpp"
#include "support/sim/device_log.hpp"

namespace {

using ovix::sdk::LogFormatPiece;

/// The smallest argument bytes that fill the entry's placeholders (zeros, empty texts).
std::vector<std::uint8_t> zero_arguments(const std::vector<LogFormatPiece>& pieces) {
  std::vector<std::uint8_t> out;
  for (const LogFormatPiece& p : pieces) {
    switch (p.type) {
      case LogFormatPiece::Type::Text:
        break;
      case LogFormatPiece::Type::U8:
      case LogFormatPiece::Type::I8:
      case LogFormatPiece::Type::Bool:
        out.push_back(0);
        break;
      case LogFormatPiece::Type::U16:
      case LogFormatPiece::Type::I16:
      case LogFormatPiece::Type::Str:
        out.insert(out.end(), 2, 0);
        break;
      case LogFormatPiece::Type::U32:
      case LogFormatPiece::Type::I32:
      case LogFormatPiece::Type::F32:
        out.insert(out.end(), 4, 0);
        break;
      default:
        out.insert(out.end(), 8, 0);
        break;
    }
  }
  return out;
}

void check_table(const ovix::sdk::LogTable& table) {
  for (const auto& [index, entry] : table.entries) {
    if (entry.level && *entry.level > 4) std::abort();
    auto record = ovix::sdk::render_log_packet(
        table, ovix::sim::log_packet(index, zero_arguments(entry.pieces)), 7);
    if (!record || record->value != 7) std::abort();
    if (!ovix::base::is_valid_utf8(std::string_view(record->message))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk;
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto section = elf_section(bytes, kLogTableSection); section && *section) {
    const auto* begin = (*section)->data();
    if (!(*section)->empty() && (begin < data || begin + (*section)->size() > data + size))
      std::abort();
  }
  if (auto table = log_table_from_elf(bytes)) check_table(*table);

  const std::vector<std::uint8_t> elf =
      ovix::sim::elf_file({{".text", std::vector<std::uint8_t>(8, 1)},
                           {".ovix_log", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}},
                          size % 2 == 1);
  auto table = log_table_from_elf(elf);
  auto direct = parse_log_table(bytes);
  if (table.has_value() != direct.has_value()) std::abort();
  if (table) check_table(*table);
  return 0;
}
