#pragma once

#include <cstddef>
#include <string_view>

namespace ovix::base {

/// The longest thread name the system keeps (bytes, without the terminating zero).
inline constexpr std::size_t kThreadNameMax = 15;

/// Names the calling thread after its job (what `top -H`, `ps -L` and a debugger show): `name`
/// cut to its first 15 bytes, as "telemetry-worker" becomes "telemetry-worke".
void name_this_thread(std::string_view name) noexcept;

}  // namespace ovix::base
