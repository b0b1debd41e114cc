#pragma once

// The SDK user a calibration runs for: the device's parameter store and the user it is bound
// to when the run starts. Every calibration stores its results for that user, and checks
// before each write that the store is still bound to it.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

class OvixDevice;
class SdkParamStore;

/// The store and the id of its bound user (empty for the default user).
struct CalibrationUser {
  std::shared_ptr<SdkParamStore> store;
  std::string user_id;
};

/// Why a device has no calibration user.
struct CalibrationUserError {
  enum class Kind : unsigned char {
    NoParamStore,   ///< the device has no SDK parameter store
    NoCurrentUser,  ///< the store names no current user (`error` says why)
  };
  Kind kind;
  SdkError error;
  /// The failure as the executors without codes of their own report it: `Internal` "SDK user
  /// is not available" without a store, else the store's own error.
  SdkError plain() const;
};

/// The device's store and its current user.
Result<CalibrationUser, CalibrationUserError> calibration_user(const OvixDevice& device);

}  // namespace ovix::sdk
