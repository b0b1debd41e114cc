/*
 * Finds the output mode by scanning raw arguments, with both overloads feeding one template
 * through an accessor that yields an argument by index.
 */
#include "output/output_mode.hpp"

namespace ovix::cli {
namespace {

template <class Get>
OutputMode scan(std::size_t count, Get get) noexcept {
  bool json = false;
  for (std::size_t i = 1; i < count; ++i) {
    const std::string_view arg = get(i);
    if (arg == "--") break;
    // Returns at once because nothing later can outrank it, whereas "--json" must wait for a
    // possible "--jsonl" behind it.
    if (arg == "--jsonl") return OutputMode::Jsonl;
    if (arg == "--json") json = true;
  }
  return json ? OutputMode::Json : OutputMode::Human;
}

}  // namespace

OutputMode output_mode_from_raw_args(std::span<const std::string> args) noexcept {
  return scan(args.size(), [&](std::size_t i) { return std::string_view(args[i]); });
}

OutputMode output_mode_from_raw_args(int argc, const char* const* argv) noexcept {
  if (argc <= 0 || argv == nullptr) return OutputMode::Human;
  // A null entry reads as an empty argument, since building a `string_view` from a null pointer is
  // undefined.
  return scan(static_cast<std::size_t>(argc),
              [&](std::size_t i) { return std::string_view(argv[i] ? argv[i] : ""); });
}

}  // namespace ovix::cli
