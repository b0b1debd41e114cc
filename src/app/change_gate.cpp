#include "app/change_gate.hpp"

#include <atomic>

#include "app/interrupt.hpp"
#include "app/test_seams.hpp"

namespace ovix::cli {

namespace {

enum class Gate : int { Open, Begun, HeldOff };

std::atomic<Gate> g_gate{Gate::Open};

}  // namespace

void reset_change_gate() noexcept { g_gate.store(Gate::Open); }

bool begin_change() noexcept {
  const auto& seam = test_seams().change_gate;
  if (seam) seam(GateMoment::BeforeGate);
  // A stop that came before is heard here even while no listener has run yet; one that comes
  // after this check finds the change begun below, or holds it off first.
  if (interrupted()) {
    Gate open = Gate::Open;
    g_gate.compare_exchange_strong(open, Gate::HeldOff);
  }
  Gate seen = Gate::Open;
  const bool begins = g_gate.compare_exchange_strong(seen, Gate::Begun) || seen == Gate::Begun;
  if (begins && seam) seam(GateMoment::AfterGate);
  return begins;
}

void mark_change_made() noexcept { g_gate.store(Gate::Begun); }

bool change_begun() noexcept { return g_gate.load() == Gate::Begun; }

bool hold_off_change() noexcept {
  Gate seen = Gate::Open;
  if (g_gate.compare_exchange_strong(seen, Gate::HeldOff)) return true;
  return seen == Gate::HeldOff;
}

}  // namespace ovix::cli
