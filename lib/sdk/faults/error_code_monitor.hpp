#pragma once

// The error-code monitoring tasks of a connected glove and second-generation hand: each
// watches the device's fault codes ("hms_codes") as a task on the device connection's runtime
// (the stream is opened by a blocking job) and writes their raise, clear and summary lines to
// the error-code log until the stream ends or the device disconnects. A glove without the topic
// reports only the codes the SDK raises itself, once a second.

#include <string>

namespace ovix::sdk {

class OvixDevice;

/// Starts the glove's task (registers its SDK-raised code set under `name`; the task removes
/// it when it ends).
void start_glove_error_code_log(const std::string& name, const OvixDevice& device);

/// Starts the hand's code task when the device offers "hms_codes".
void start_hand_error_code_log(const std::string& name, const OvixDevice& device);

}  // namespace ovix::sdk
