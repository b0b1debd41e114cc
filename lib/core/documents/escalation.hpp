#pragma once

// The diagnostics' memory of the fault codes seen on one device (`escalation.json`).

#include <cstdint>
#include <span>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// One fault code and what became of it.
struct SeenCode {
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  /// UNIX seconds.
  std::uint64_t first_seen_unix_s = 0;
  bool cleared = false;
  bool escalated = false;
};
OVIX_FIELDS(SeenCode, component, code, first_seen_unix_s, cleared, escalated);

/// The whole document. The store writes version 1 and uses only version 1; an absent
/// `version` reads as 0 and an absent `seen` as no entries.
struct EscalationRecord {
  std::uint32_t version = 0;
  std::vector<SeenCode> seen;
};
OVIX_FIELDS(EscalationRecord, version, seen);

namespace internal {
inline constexpr FieldNote kEscalationRecordDefaults[] = {
    {"version", "", "0"},
    {"seen", "", "[]"},
};
}  // namespace internal

}  // namespace ovix::core::documents

namespace ovix::core {

template <>
struct TypeTraits<documents::EscalationRecord> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes =
      documents::internal::kEscalationRecordDefaults;
};

}  // namespace ovix::core
