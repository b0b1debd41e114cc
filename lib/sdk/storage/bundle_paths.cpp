/*
 * Builds the names used inside a bundle and checks the ones read back from it. The builders insert
 * their arguments unchecked, so text from a manifest has to pass a check first. Names of several
 * components go through `normalize_bundle_path`, single components through
 * `validate_path_segment`, and a hand model path is normalised and then compared with what its
 * builder gives.
 */
#include "sdk/storage/bundle_paths.hpp"

#include <fmt/format.h>

#include "sdk/storage/ids.hpp"

namespace ovix::sdk {

namespace fs = std::filesystem;

SdkError bundle_stopped_error() { return SdkError::internal("interrupted"); }

BundleArtifact BundleArtifact::make(std::optional<std::string> device_sn, std::string name,
                                    ArtifactState state, std::optional<ArtifactReason> reason,
                                    const std::optional<fs::path>& path) {
  BundleArtifact a;
  a.device_sn = std::move(device_sn);
  a.name = std::move(name);
  a.state = state;
  a.reason = reason;
  // An absent path stays absent; it does not become an empty string.
  if (path) a.path = path->string();
  return a;
}

std::string bundle_device_entry_path(std::string_view sn, std::string_view relative) {
  return fmt::format("devices/{}/{}", sn, relative);
}

std::string bundle_hand_model_entry_path(HandSide side) {
  return fmt::format("user/hand-models/{}", hand_model_file_name(side));
}

std::string_view bundle_hand_model_label(HandSide side) noexcept {
  return side == HandSide::Left ? "hand_model.left" : "hand_model.right";
}

bool is_complete_tactile_run(std::string_view run_name, std::span<const std::string> bag_names) {
  if (!run_name.starts_with("run_") || run_name.ends_with(".partial")) return false;
  for (int step = 1; step <= 4; ++step) {
    // The underscore is part of the match: "step3.bag" does not count for step 3, nor
    // "step10_a.bag" for step 1. Further bags of the same step are accepted.
    const std::string prefix = fmt::format("step{}_", step);
    bool found = false;
    for (const auto& name : bag_names) {
      if (name.starts_with(prefix) && name.ends_with(".bag")) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

namespace {

bool is_drive_prefix(std::string_view component) {
  // Two characters are enough, so "c:x" matches as well as "C:/x".
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') ||
          (component[0] >= 'a' && component[0] <= 'z'));
}

}  // namespace

Result<fs::path, SdkError> normalize_bundle_path(std::string_view text) {
  auto unsafe = [&] { return SdkError::invalid_data(fmt::format("unsafe zip entry: {}", text)); };
  // These are tested on the whole text because the loop below splits at "/" only.
  if (text.starts_with('/') || text.find('\\') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return fail(unsafe());
  }
  fs::path out;
  bool first = true;
  std::size_t start = 0;
  // `<=` gives empty text one pass with an empty component. For "a/b" `start` is 0, 2 and then 4,
  // which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    if (component == "..") return fail(unsafe());
    // `first` stays true while components are dropped, so "./C:/x" is refused too.
    if (first && is_drive_prefix(component)) return fail(unsafe());
    if (!component.empty() && component != ".") {
      out /= std::string(component);
      first = false;
    }
    start = end + 1;
  }
  return out;
}

Result<void, SdkError> validate_path_segment(std::string_view text) {
  bool ok = !text.empty() && text != "." && text != "..";
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ok = false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) ok = false;
    }
  }
  if (!ok) return fail(SdkError::invalid_data(fmt::format("unsafe path segment: {}", text)));
  return {};
}

Result<fs::path, SdkError> check_bundle_hand_model_path(HandSide side, std::string_view text) {
  auto normalized = normalize_bundle_path(text);
  if (!normalized) return fail(std::move(normalized.error()));
  const std::string expected = bundle_hand_model_entry_path(side);
  // Comparing the normalised form lets "./user/hand-models/left_hand.urdf" pass for the left side.
  if (*normalized != fs::path(expected)) {
    return fail(SdkError::invalid_data(
        fmt::format("hand model path {} does not match expected {}", text, expected)));
  }
  return std::move(*normalized);
}

fs::path sibling_temp_dir(const fs::path& path, std::string_view tag) {
  // "/a/" has no file name and gives "/a/.dir.<tag>.<id>".
  std::string name = path.filename().string();
  if (name.empty()) name = "dir";
  return path.parent_path() / fmt::format(".{}.{}.{}", name, tag, temporary_name_id());
}

}  // namespace ovix::sdk
