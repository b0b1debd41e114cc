// Log text around planted secrets and identifiers: whatever surrounds them, none survives
// redaction (unless the whole text became the failure mark), and nothing crashes or hangs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "doctor/redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view fuzz(reinterpret_cast<const char*>(data), size);
  // Only the planted copies count: an input that spells a marker itself may keep it.
  if (fuzz.find("PLANTED") != std::string_view::npos ||
      fuzz.find("10.1.2.3") != std::string_view::npos) {
    return 0;
  }
  const std::size_t half = size / 2;
  const std::string text = std::string(fuzz.substr(0, half)) +
                           "\npassword=PLANTEDPW1 token: \"PLANTED TOKEN2\" "
                           "ghp_PLANTEDGHTOKEN0123456789\nuser=PLANTEDUSER3 10.1.2.3\n" +
                           std::string(fuzz.substr(half));
  for (const bool pseudonymize : {false, true}) {
    const std::string out = ovix::doctor::redact_log_text(text, pseudonymize);
    if (out == ovix::doctor::kRedactionFailed) continue;
    if (out.find("PLANTEDPW1") != std::string::npos) std::abort();
    if (out.find("PLANTED TOKEN2") != std::string::npos) std::abort();
    if (out.find("PLANTEDGHTOKEN") != std::string::npos) std::abort();
    if (pseudonymize && out.find("PLANTEDUSER3") != std::string::npos) std::abort();
    if (pseudonymize && out.find("10.1.2.3") != std::string::npos) std::abort();
  }
  return 0;
}
