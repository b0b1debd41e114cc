#pragma once

// The device's own log kept in flash, as `logs dump` and `logs export` read it: the
// record-window protocol ("log/record_state", "log/read_record_window"), the older head and
// chunk protocol ("flash_log/head", "flash_log/chunk_req", "flash_log/chunk", with or without
// the request echo), and the flash key-values ("flash_log/kv_req", "flash_log/kv_get"). The log
// holds the records of a script; its faults (--flash-fault) are what the export has to survive
// or report. All integers little-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.hpp"
#include "resources.hpp"

namespace ovix::sim {

/// The bytes of one record: timestamp (8), payload length (2), payload (the level as a varint,
/// then target and message with their varint lengths).
std::vector<std::uint8_t> flash_record_bytes(const FlashRecord& record);

/// Reads a script: one record a line, "TIMESTAMP_MS<TAB>LEVEL<TAB>TARGET<TAB>MESSAGE"; "\n" in
/// the message stands for a line feed. Errors name the line.
Result<std::vector<FlashRecord>, std::string> read_flash_script(const std::string& path);

/// Adds the resources of the chosen protocol and of the key-values to the root node.
void add_flash_log_resources(ResourceTable& table, const SimOptions& options);

class FlashLog {
 public:
  explicit FlashLog(const SimOptions& options);

  /// The GET value of a flash resource, or none for any other resource.
  std::optional<std::vector<std::uint8_t>> get(const SimResource& res);
  /// The reply (status prefix) of a SET of a flash resource, or none for any other resource.
  std::optional<std::vector<std::uint8_t>> set(const SimResource& res,
                                               std::span<const std::uint8_t> body);

 private:
  bool fault(std::string_view name) const;
  /// Counts one use of fault `name`: true while fewer than its N uses passed.
  bool take(std::string_view name, unsigned& used) const;
  std::vector<std::uint8_t> window_reply();
  std::vector<std::uint8_t> chunk_reply();

  const SimOptions& options_;
  std::vector<std::uint8_t> log_;
  std::vector<std::size_t> record_ends_;  ///< where each record ends in `log_`
  std::uint32_t token_ = 0x5100;
  std::uint32_t asked_token_ = 0;
  std::uint32_t asked_offset_ = 0;
  std::uint16_t asked_length_ = 0;
  bool asked_ = false;
  unsigned not_ready_ = 0;
  unsigned busy_ = 0;
  unsigned foreign_ = 0;
  unsigned restarts_ = 0;
  std::uint8_t kv_space_ = 0;
  std::uint8_t kv_key_ = 0;
};

}  // namespace ovix::sim
