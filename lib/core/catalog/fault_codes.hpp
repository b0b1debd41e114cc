#pragma once

// Fault-code catalogs of the second-generation hand (with the codes the host raises itself) and
// of the data glove: constant rows compiled into the program, searched by code.
//
// Code scheme, without exception: first hex digit the level (0 Warning, 1 DeferredStop,
// 2 ImmediateStop or, on the glove, Error, 3 Fatal), second the clear policy (0 AutoClear,
// 1 ManualClear, 2 NonClearable), last two a decimal serial (0x0009 is followed by 0x0010);
// serials 80-89 belong to the main board, 90-99 to conditions the host sees on its link. Code 0
// is in no catalog: in code lists it means no code, in a fault edge "all cleared".

#include <cstdint>
#include <span>
#include <string_view>

namespace ovix::core {

/// One row of a fault-code catalog.
struct FaultCodeInfo {
  std::uint16_t code;
  std::string_view name;   // upper camel case ("TemperatureApproaching")
  std::string_view level;  // "Warning", "DeferredStop", "ImmediateStop", "Fatal"; glove "Error"
  std::string_view clear_policy;  // "AutoClear", "ManualClear", "NonClearable"
  std::string_view title_en;      // the message shown for an active code
  std::string_view cause_en;
  std::string_view remedy_en;  // the action shown for an active code (unless its grade is 3)
  std::string_view title_zh;
  std::string_view cause_zh;
  std::string_view remedy_zh;
  std::string_view component;      // "joint", "sdk", "main_board"; glove "firmware", "sdk"
  std::string_view display_level;  // "green", "yellow", "red"
  std::string_view audience;       // "user", or "test" for codes that only exercise the fault path
  std::uint8_t grade;              // escalation grade 0-3; 0 on the glove
  bool is_test;                    // exactly when `audience` is "test"
  bool escalation_tracked;         // first occurrences are recorded for escalation
};

/// Every row of the hand catalog, in catalog order (71 rows).
std::span<const FaultCodeInfo> hand_fault_codes() noexcept;

/// Every row of the glove catalog, in catalog order (16 rows).
std::span<const FaultCodeInfo> glove_fault_codes() noexcept;

/// The hand catalog row of `code`, or nullptr. The row lives as long as the program.
const FaultCodeInfo* find_hand_fault_code(std::uint16_t code) noexcept;

/// The `name` of the hand catalog row of `code`, or "Unknown".
std::string_view hand_fault_code_name(std::uint16_t code) noexcept;

/// The glove catalog row of `code`, or nullptr.
const FaultCodeInfo* find_glove_fault_code(std::uint16_t code) noexcept;

}  // namespace ovix::core
