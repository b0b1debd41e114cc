// The code of every SDK error kind, in the kinds' order: the table's rows, the later kinds
// sdk_error.
#include "commands/common/sdk_error_code.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

using E = sdk::SdkError;
using C = CliErrorCode;

// Each row pairs an error built by its SDK factory with the code expected for it. The arguments
// are placeholders, since the mapping looks at the kind alone. A new kind needs a row here at the
// position of its enumerator, not just at the end of the group it resembles.
TEST(SdkErrorCode, EveryKindHasItsCode) {
  const std::pair<E, C> rows[] = {
      {E::device_not_found(), C::DeviceNotFound},
      {E::multiple_devices_found(2, std::string("A, B")), C::SdkError},
      {E::device_mismatch("A", "x"), C::NotApplicable},
      {E::ambiguous_path("x", std::string("A, B")), C::AmbiguousName},
      {E::invalid_path_format("x", "y"), C::InvalidValue},
      {E::path_not_found("x"), C::ObjectNotFound},
      {E::param_not_set("x"), C::SdkError},
      {E::schema_mismatch(1, 2, "x"), C::SdkError},
      {E::profile_required("x", "y"), C::SdkError},
      {E::dependency_not_met("x", "y"), C::DependencyMissing},
      {E::algorithm_error("x"), C::SdkError},
      {E::disconnected(), C::ConnectionLost},
      {E::connection_timeout(), C::NoResponse},
      {E::operation_timeout(), C::RequestTimeout},
      {E::serialize_error(), C::SdkError},
      {E::deserialize_error("x"), C::SdkError},
      {E::no_data(), C::NoData},
      {E::stream_closed(), C::ConnectionLost},
      {E::unsupported_operation("x"), C::AccessNotSupported},
      {E::invalid_device_name("x", "y"), C::InvalidValue},
      {E::access_denied("x", "y"), C::SdkError},
      {E::clock_jump(1, 2), C::SdkError},
      {E::invalid_config("x"), C::InvalidConfig},
      {E::invalid_data("x"), C::SdkError},
      {E::internal("x"), C::SdkError},
      {E::upgrade_already_in_progress("A"), C::OperationInProgress},
      {E::tactile_calibration_already_in_progress("A"), C::OperationInProgress},
      {E::execute_error("x", 1, "y"), C::SdkError},
      {E::ambiguous_handedness("left", std::string("A, B")), C::AmbiguousDevice},
      {E::session_already_exists(), C::SessionHeld},
      {E::node_offline("x"), C::JointOffline},
      {E::resource_busy("x"), C::SdkError},
      {E::storage("x"), C::SdkError},
      {E::operation_timeout_with_context("x"), C::SdkError},
  };
  // A kind count that has moved on without a new row fails here, and the assert ends the test
  // before the rows are compared one by one.
  ASSERT_EQ(std::size(rows), E::kKindCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The kind's number must equal the row's index: connection_timeout stands at index 12, so its
    // enumerator must be 12. Together with the length check this rules out a duplicated row hiding
    // a left-out kind.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first.kind()), i) << "rows follow the kinds' order";
    // A mismatch prints the index and the error's message, which finds the row without counting
    // through the table.
    EXPECT_EQ(sdk_error_code(rows[i].first), rows[i].second)
        << i << ": " << rows[i].first.message();
  }
}

}  // namespace
}  // namespace ovix::cli
