/*
 * Keeps a second, hand-written copy of the error-code contract and compares the library with it in
 * both directions, from code to name, exit code and category, and back from name and number to
 * code. Further tests check rules that hold across the whole table and inputs that match no code.
 * A deliberate change to a code must be made here as well as in the library's table.
 */
#include "output/error_code.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ovix::cli {
namespace {

// One expected row. The category is kept as its word, so the tests cover both the step from code
// to category and the step from category to word; it is empty where the code has no category.
struct CodeRow {
  CliErrorCode code;
  std::string_view name;
  int exit_code;
  std::optional<std::string_view> category;
};

// The whole contract, in table order.
const std::vector<CodeRow> kTable = {
    {CliErrorCode::OperationCancelled, "operation_cancelled", 0, std::nullopt},
    {CliErrorCode::ReadbackMismatch, "readback_mismatch", 1, "failed"},
    {CliErrorCode::WriteFailed, "write_failed", 1, "failed"},
    {CliErrorCode::FlashFailed, "flash_failed", 1, "failed"},
    {CliErrorCode::RestoreIncomplete, "restore_incomplete", 1, "failed"},
    {CliErrorCode::SdkError, "sdk_error", 1, "failed"},
    {CliErrorCode::OutcomeUnknown, "outcome_unknown", 1, "failed"},
    {CliErrorCode::SolveFailed, "solve_failed", 1, "failed"},
    {CliErrorCode::WriteRejected, "write_rejected", 1, "failed"},
    {CliErrorCode::NotBack, "not_back", 1, "failed"},
    {CliErrorCode::UnknownCommand, "unknown_command", 2, "usage"},
    {CliErrorCode::UnknownOption, "unknown_option", 2, "usage"},
    {CliErrorCode::InvalidValue, "invalid_value", 2, "usage"},
    {CliErrorCode::MissingArgument, "missing_argument", 2, "usage"},
    {CliErrorCode::MissingAction, "missing_action", 2, "usage"},
    {CliErrorCode::ConflictingOptions, "conflicting_options", 2, "usage"},
    {CliErrorCode::MissingYes, "missing_yes", 2, "usage"},
    {CliErrorCode::AmbiguousDevice, "ambiguous_device", 2, "usage"},
    {CliErrorCode::NotApplicable, "not_applicable", 2, "usage"},
    {CliErrorCode::ObjectNotFound, "object_not_found", 2, "usage"},
    {CliErrorCode::ObjectExists, "object_exists", 2, "usage"},
    {CliErrorCode::ProtectedObject, "protected_object", 2, "usage"},
    {CliErrorCode::InvalidInputFile, "invalid_input_file", 2, "usage"},
    {CliErrorCode::InvalidConfig, "invalid_config", 2, "usage"},
    {CliErrorCode::NoTerminal, "no_terminal", 2, "usage"},
    {CliErrorCode::OptionNotAccepted, "option_not_accepted", 2, "usage"},
    {CliErrorCode::AccessNotSupported, "access_not_supported", 2, "usage"},
    {CliErrorCode::ProgramParameter, "program_parameter", 2, "usage"},
    {CliErrorCode::AmbiguousName, "ambiguous_name", 2, "usage"},
    {CliErrorCode::NameTaken, "name_taken", 2, "usage"},
    {CliErrorCode::AddressInUse, "address_in_use", 2, "usage"},
    {CliErrorCode::PortInUse, "port_in_use", 2, "usage"},
    {CliErrorCode::VersionWithdrawn, "version_withdrawn", 2, "usage"},
    {CliErrorCode::FaultPresent, "fault_present", 3, "refused"},
    {CliErrorCode::JointOffline, "joint_offline", 3, "refused"},
    {CliErrorCode::EffortLimitHigh, "effort_limit_high", 3, "refused"},
    {CliErrorCode::FirmwareIncompatible, "firmware_incompatible", 3, "refused"},
    {CliErrorCode::StateMismatch, "state_mismatch", 3, "refused"},
    {CliErrorCode::DependencyMissing, "dependency_missing", 3, "refused"},
    {CliErrorCode::NoDisplay, "no_display", 3, "refused"},
    {CliErrorCode::NotWritable, "not_writable", 3, "refused"},
    {CliErrorCode::CheckFailed, "check_failed", 3, "refused"},
    {CliErrorCode::UnsupportedPlatform, "unsupported_platform", 3, "refused"},
    {CliErrorCode::NotReadable, "not_readable", 3, "refused"},
    {CliErrorCode::CliOutdated, "cli_outdated", 3, "refused"},
    {CliErrorCode::ModelLoadFailed, "model_load_failed", 3, "refused"},
    {CliErrorCode::BuildFailed, "build_failed", 3, "refused"},
    {CliErrorCode::SdkIncompatible, "sdk_incompatible", 3, "refused"},
    {CliErrorCode::CalibrationMissing, "calibration_missing", 3, "refused"},
    {CliErrorCode::DataCheckFailed, "data_check_failed", 3, "refused"},
    {CliErrorCode::ValidationFailed, "validation_failed", 3, "refused"},
    {CliErrorCode::AddressConflict, "address_conflict", 3, "refused"},
    {CliErrorCode::FirmwareRejected, "firmware_rejected", 3, "refused"},
    {CliErrorCode::DeviceNotFound, "device_not_found", 4, "unavailable"},
    {CliErrorCode::NoDevice, "no_device", 4, "unavailable"},
    {CliErrorCode::NoRoute, "no_route", 4, "unavailable"},
    {CliErrorCode::ConnectionRefused, "connection_refused", 4, "unavailable"},
    {CliErrorCode::NoResponse, "no_response", 4, "unavailable"},
    {CliErrorCode::ConnectionLost, "connection_lost", 4, "unavailable"},
    {CliErrorCode::SourceUnreachable, "source_unreachable", 4, "unavailable"},
    {CliErrorCode::ChecksumMismatch, "checksum_mismatch", 4, "unavailable"},
    {CliErrorCode::BlockedByHost, "blocked_by_host", 4, "unavailable"},
    {CliErrorCode::SessionHeld, "session_held", 4, "unavailable"},
    {CliErrorCode::SharedChannelUnavailable, "shared_channel_unavailable", 4, "unavailable"},
    {CliErrorCode::OperationInProgress, "operation_in_progress", 4, "unavailable"},
    {CliErrorCode::NoData, "no_data", 4, "unavailable"},
    {CliErrorCode::NotReached, "not_reached", 4, "unavailable"},
    {CliErrorCode::WaitExpired, "wait_expired", 4, "unavailable"},
    {CliErrorCode::SourceTimeout, "source_timeout", 4, "unavailable"},
    {CliErrorCode::RequestTimeout, "request_timeout", 4, "unavailable"},
    {CliErrorCode::CheckTimeout, "check_timeout", 4, "unavailable"},
    {CliErrorCode::InternalError, "internal_error", 70, "internal"},
    {CliErrorCode::Interrupted, "interrupted", 130, "cancelled"},
};

// Walks the expected table once and checks every lookup for each row.
TEST(ErrorCodeTable, EveryCodeHasItsNameExitCodeAndCategory) {
  // A size mismatch ends the test at once, since a missing or extra row would make the position
  // checks below misleading.
  ASSERT_EQ(kTable.size(), kCliErrorCodeCount);
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const CodeRow& row = kTable[i];
    // Adds the row's name to any failure message inside the loop, which would otherwise show only
    // the compared values.
    SCOPED_TRACE(std::string(row.name));
    // Pins the number of each code to its position. `UnknownCommand`, for example, must stay 10;
    // inserting a code before it would shift it, and stored numbers would then mean something
    // else.
    EXPECT_EQ(static_cast<std::size_t>(row.code), i);
    EXPECT_EQ(error_code_name(row.code), row.name);
    EXPECT_EQ(error_code_exit_code(row.code), row.exit_code);
    const auto category = error_category_index(row.code);
    // Both sides must agree on whether there is a category before either is dereferenced. With
    // only `category` set, reading `*row.category` below would be undefined behaviour, so this is
    // an ASSERT.
    ASSERT_EQ(category.has_value(), row.category.has_value());
    if (category) {
      EXPECT_EQ(error_category_word(*category), *row.category);
    }
    // The way back from text: the name must lead to the same code, which also fails if an earlier
    // row carries the same name.
    EXPECT_EQ(error_code_from_name(row.name), row.code);
    // The way back from a number, which must return the code at that position.
    EXPECT_EQ(error_code_from_index(static_cast<unsigned>(i)), row.code);
  }
}

// A failure that exited with 0 would look like success to a calling script, so exactly one code
// may do so. It is also the one without a category, because 0 maps to none.
TEST(ErrorCodeTable, OnlyOperationCancelledExitsWithZeroAndHasNoCategory) {
  for (const CodeRow& row : kTable) {
    if (row.code == CliErrorCode::OperationCancelled) {
      EXPECT_EQ(error_code_exit_code(row.code), 0);
      EXPECT_FALSE(error_category_index(row.code).has_value());
    } else {
      EXPECT_NE(error_code_exit_code(row.code), 0) << row.name;
      EXPECT_TRUE(error_category_index(row.code).has_value()) << row.name;
    }
  }
}

// Checks the library's values as a set instead of row by row.
TEST(ErrorCodeTable, ExitCodesStayInsideTheDocumentedSet) {
  // 129 and 143 are left out on purpose: they come from `exit_code_of_error` after a recorded
  // stop, while the table holds 130 for `Interrupted`.
  const std::set<int> allowed{0, 1, 2, 3, 4, 70, 130};
  // A set drops duplicates, so its final size equals the number of codes only if no two codes
  // share a name.
  std::set<std::string_view> names;
  for (const CodeRow& row : kTable) {
    EXPECT_TRUE(allowed.count(error_code_exit_code(row.code))) << row.name;
    names.insert(error_code_name(row.code));
  }
  EXPECT_EQ(names.size(), kCliErrorCodeCount);
}

// Tests the mapping with plain numbers, independent of any code. Besides the six values that have
// a category, it tries 0, 5 just past the run from 1 to 4, and 255 above the largest.
TEST(ErrorCodeTable, CategoryFollowsTheExitCodeAlone) {
  const std::vector<std::pair<int, std::optional<std::string_view>>> cases = {
      {0, std::nullopt}, {1, "failed"},      {2, "usage"},
      {3, "refused"},    {4, "unavailable"}, {5, std::nullopt},
      {70, "internal"},  {130, "cancelled"}, {255, std::nullopt},
  };
  for (const auto& [exit_code, word] : cases) {
    const auto category = category_of_exit_code(exit_code);
    // The exit code is added to the message because this loop sets no trace.
    ASSERT_EQ(category.has_value(), word.has_value()) << exit_code;
    if (category) {
      EXPECT_EQ(error_category_word(*category), *word);
    }
  }
}

// Inputs that match nothing must give an empty result, not a fallback code such as
// `InternalError`.
TEST(ErrorCodeTable, UnknownNamesAndIndexesFindNoCode) {
  // Differs from a real name only in its capitals, so it shows that the match is case-sensitive.
  EXPECT_FALSE(error_code_from_name("Device_Not_Found").has_value());
  EXPECT_FALSE(error_code_from_name("").has_value());
  // The first number past the end, as the last code is 72.
  EXPECT_FALSE(error_code_from_index(73).has_value());
}

}  // namespace
}  // namespace ovix::cli
