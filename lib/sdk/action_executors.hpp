#pragma once

// The actions the SDK runs itself rather than on the device: the firmware actions and the
// calibrations. One table names each action with its executor; a program installs them all
// at once before it runs an action.

namespace ovix::sdk {

/// Registers the executor of every action that `executor_spec_for_action` names (once per
/// process; later calls do nothing).
void install_action_executors();

}  // namespace ovix::sdk
