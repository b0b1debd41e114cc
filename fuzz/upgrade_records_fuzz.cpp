// Feeds arbitrary bytes to the readers of a hand's firmware records: the module status head and
// node records, the failed-node list, and, cut into four parts, the slot records and module
// tables of a rollback's readback: no crash, no read past the input, and a confirmed readback
// only from records of the sizes the verification vouches for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sdk/upgrade/rollback_checks.hpp"
#include "sdk/upgrade/upgrade_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk;
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto head = parse_module_rollback_head(bytes); head && size < 4) std::abort();
  if (const auto records = parse_slave_status(bytes)) {
    if (records->size() != (size - 4) / 6) std::abort();
    (void)failed_modules_text(*records);
  }
  if (size < 8) return 0;
  // Bitmap, then four lengths (one byte each) cutting the rest into the four records.
  const std::uint32_t bitmap = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                               std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  std::size_t at = 8;
  std::vector<std::uint8_t> parts[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t n = std::min<std::size_t>(data[4 + i] * (i < 2 ? 1u : 4u), size - at);
    parts[i].assign(data + at, data + at + n);
    at += n;
  }
  VersionSnapshot before{std::nullopt, parts[0], parts[2]};
  VersionSnapshot after{std::nullopt, parts[1], parts[3]};
  if (verify_rollback_readback(before, after, bitmap)) {
    if (parts[0].size() != 11 || parts[1].size() != 11) std::abort();
    if (bitmap != 0) {
      if ((bitmap & ~kRollbackNodeMask) != 0) std::abort();
      for (int i = 2; i < 4; ++i) {
        if (parts[i].empty() || parts[i].size() != 13u * parts[i][0] + 1) std::abort();
      }
    }
  }
  (void)snapshot_toml(before);
  return 0;
}
