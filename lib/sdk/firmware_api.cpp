/*
 * Looks the address up in the environment at every call, so a changed variable is seen by the next
 * call.
 */
#include "sdk/firmware_api.hpp"

#include <cstdlib>

namespace ovix::sdk {
namespace {

constexpr const char* kDefaultFirmwareApi = "https://api.ovix.dev";

}  // namespace

std::string firmware_api_base() {
  const char* value = std::getenv("OVIX_API_URL");
  std::string base = value != nullptr ? value : kDefaultFirmwareApi;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace ovix::sdk
