/*
 * Finds the store and user a calibration writes for: the device's store comes first, then its
 * current user, and each failing step has its own kind.
 */
#include "sdk/calibration/current_user.hpp"

#include "sdk/device/ovix_device.hpp"
#include "sdk/storage/param_store.hpp"

namespace ovix::sdk {

SdkError CalibrationUserError::plain() const {
  // The text stored in `error` differs here, so the kind must be looked at first.
  if (kind == Kind::NoParamStore) return SdkError::internal("SDK user is not available");
  return error;
}

Result<CalibrationUser, CalibrationUserError> calibration_user(const OvixDevice& device) {
  std::shared_ptr<SdkParamStore> store = device.param_store();
  if (!store) {
    return fail(CalibrationUserError{CalibrationUserError::Kind::NoParamStore,
                                     SdkError::internal("the device has no SDK parameter store")});
  }
  auto user_id = store->current_sdk_user_id();
  if (!user_id) {
    return fail(CalibrationUserError{CalibrationUserError::Kind::NoCurrentUser,
                                     std::move(user_id.error())});
  }
  return CalibrationUser{std::move(store), std::move(*user_id)};
}

}  // namespace ovix::sdk
