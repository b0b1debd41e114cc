/*
 * Supplies the URDF text from which the hand solvers are built. A live lookup takes the store's
 * cached text, else the SDK user's own model, else the built-in one; an offline run may also name
 * a file, and then a failed read is an error and not a fallback. Model files go through one reader
 * that checks their type, size and syntax. The built-in right hand is generated once and the left
 * is its mirror image. A live lookup that misses the cache leaves the chosen text in the store,
 * while an offline one records and caches nothing.
 */
#include "sdk/device/glove/handlers/hand_model.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/crash.hpp"
#include "base/log/log.hpp"
#include "korvel/hand/skeleton_json.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/mirror.hpp"
#include "korvel/urdf/reader.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/device/glove/handlers/shared.hpp"

namespace ovix::sdk::glove {
namespace {

// The leading newline puts the comment on a line of its own after the declaration. The text must
// not contain a double hyphen, which XML forbids inside a comment.
constexpr std::string_view kGeneratedComment =
    "\n<!-- Generated from the calibration library's base hand model (re-rooted to the wrist, "
    "with axis-aware joint limits). Regenerate it whenever that base model, its mirroring or "
    "joint-limit rules or the re-rooting change. -->";

// Puts the generated-file comment after the XML declaration.
std::string with_header_comment(std::string text) {
  const auto end = text.find("?>");
  // An XML declaration has to be the very first thing in a document, so the comment goes behind
  // its closing "?>". A text without a declaration comes back unchanged.
  if (text.starts_with("<?xml") && end != std::string::npos) {
    text.insert(end + 2, kGeneratedComment);
  }
  return text;
}

// Skeleton to URDF rooted at the transmitter base, then re-rooted to the wrist. The inputs are
// constants of the library, so no caller could recover from a failure and each one ends the
// process.
std::string generate_right() {
  auto model = korvel::parse_skeleton_json(korvel::DEFAULT_SKELETON_JSON);
  if (!model) base::crash("built-in hand model: the default skeleton does not read");
  auto tx_base = korvel::generate_urdf(korvel::HAND_URDF_TEMPLATE, *model);
  if (!tx_base) base::crash("built-in hand model: " + tx_base.error());
  auto wrist_base = korvel::reroot_to_wrist_base(*tx_base);
  if (!wrist_base) base::crash("built-in hand model: " + wrist_base.error().text());
  return with_header_comment(std::move(*wrist_base));
}

std::string lower(std::string text) {
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The result is dropped, so a store that cannot take the text does not keep the model from being
// used.
void record_content(SdkParamStore& store, const std::string& text) {
  (void)store.set_value("hand_model_content", toml::value<std::string>(text));
}

}  // namespace

// Both texts are kept for the life of the process, never destroyed: the hub runtime's thread,
// whose glove handlers read them, may still run while static objects are destroyed at exit.
const std::string& builtin_hand_urdf(HandSide side) {
  // Initialised once, even when several threads make the first call together. `left` mirrors
  // `right` and so has to come after it; both are built on the first call, whichever side is asked
  // for.
  static const std::string& right = *new const std::string(generate_right());
  static const std::string& left = *new const std::string([] {
    auto mirrored = korvel::mirror_urdf_y(right);
    if (!mirrored) base::crash("built-in hand model: " + mirrored.error());
    return std::move(*mirrored);
  }());
  return side == HandSide::Right ? right : left;
}

// Each check protects the next: the type comes before the size, which means little for a
// directory, and the limit before the buffer of that size is allocated. A file of exactly the
// limit is accepted.
Result<std::string, std::string> read_hand_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return fail(ec.message());
  if (!std::filesystem::is_regular_file(status)) return fail(std::string("not a regular file"));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (size > kMaxHandModelFileBytes) {
    return fail(
        fmt::format("file of {} bytes is larger than {} bytes", size, kMaxHandModelFileBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("cannot open the file"));
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank since its size was taken ends here; one that grew is cut at the old size
  // and left to the parser.
  if (static_cast<std::size_t>(in.gcount()) != text.size()) return fail(std::string("short read"));
  // Parsed only as a check, and the text is what is returned. A robot that reads but lacks a joint
  // the hand solver needs passes here and is refused later by the solver.
  auto robot = korvel::urdf::parse_urdf(text);
  if (!robot) return fail("not a URDF robot description: " + robot.error());
  return text;
}

// An empty result tells the caller to use the built-in model, and that covers an unreadable file
// too: a configured path that fails does not lead on to the user's own file.
std::optional<ResolvedHandModel> resolve_user_hand_model(SdkParamStore& store, HandSide side,
                                                         std::string_view tag, bool record) {
  auto user = store.current_sdk_user_id();
  if (!user) {
    OVIX_LOG_WARN(
        kHandModelTarget,
        "{} hand_model: SDK user unavailable (store unbound); using built-in default URDF", tag);
    return std::nullopt;
  }
  if (user->empty()) {
    OVIX_LOG_INFO(kHandModelTarget, "{} hand_model: default SDK user uses built-in default URDF",
                  tag);
    return std::nullopt;
  }
  std::optional<std::filesystem::path> candidate;
  std::string_view label;
  const std::optional<std::string> configured = store.get_string("calibration.hand_model_path");
  if (configured && !configured->empty()) {
    const std::filesystem::path path(*configured);
    // A configured path that one of these two checks recognises does not count as custom; the
    // user's own file for this side is looked up instead.
    if (!is_managed_hand_model_path(*user, path) && !is_device_hand_model_file(*user, path)) {
      candidate = path;
      label = "custom hand_model_path";
    }
  }
  if (!candidate) {
    auto own = user_hand_model_path(*user, side);
    std::error_code ec;
    // The overload with an error code does not throw, and a path that cannot be examined counts as
    // absent.
    if (own && std::filesystem::exists(*own, ec)) {
      candidate = *own;
      label = "user hand model";
    }
  }
  if (!candidate) return std::nullopt;

  const std::string path_text = candidate->string();
  const std::string lowered = lower(path_text);
  const bool has_left = lowered.find("left") != std::string::npos;
  const bool has_right = lowered.find("right") != std::string::npos;
  // The words are searched in the whole path, folders included, and a path is refused only if it
  // names the other side alone. For the left hand "models/right_hand.urdf" is ignored, while
  // "left/right_hand.urdf" has both words and is loaded.
  const bool opposite =
      side == HandSide::Left ? (has_right && !has_left) : (has_left && !has_right);
  if (opposite) {
    OVIX_LOG_WARN(
        kHandModelTarget,
        "{} hand_model: hand_side={} but selected URDF path looks like opposite hand ({}), "
        "ignoring it",
        tag, to_string(side), path_text);
    return std::nullopt;
  }
  OVIX_LOG_INFO(kHandModelTarget, "{} hand_model: loading {} from {}", tag, label, path_text);
  auto text = read_hand_model_file(*candidate);
  if (!text) {
    OVIX_LOG_WARN(kHandModelTarget, "{} hand_model: failed to read {} ({}), trying fallback: {}",
                  tag, label, path_text, text.error());
    return std::nullopt;
  }
  // Recorded only after a successful read, so a refused file does not replace the text in the
  // store.
  if (record) record_content(store, *text);
  return ResolvedHandModel{std::move(*text), label, std::move(*candidate)};
}

std::shared_ptr<const std::string> hand_model_for_side(SdkParamStore& store, HandSide side) {
  const std::size_t slot = side == HandSide::Right ? 1 : 0;
  // The cache holds untyped pointers, so whatever fills a slot must store a `const std::string`
  // for this cast to be valid. A hit returns before any path is looked up, so a changed setting
  // takes effect only once the cache is invalidated.
  if (auto cached = store.hand_model_cache(slot)) {
    return std::static_pointer_cast<const std::string>(cached);
  }
  std::string text;
  if (auto user = resolve_user_hand_model(store, side, "online", true)) {
    text = std::move(user->urdf);
  } else {
    OVIX_LOG_INFO(kHandModelTarget, "hand_model: using built-in {} hand URDF",
                  side == HandSide::Right ? "RIGHT" : "LEFT");
    text = builtin_hand_urdf(side);
    record_content(store, text);
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  // Another task may have filled the slot meanwhile: the first value stays.
  if (auto cached = store.hand_model_cache(slot)) {
    // Returning the cached pointer and not `shared` lets both tasks work on one text.
    return std::static_pointer_cast<const std::string>(cached);
  }
  store.set_hand_model_cache(slot, shared);
  return shared;
}

Result<OfflineHandModel, SdkError> select_offline_hand_model(
    SdkParamStore& store, HandSide side,
    const std::optional<std::filesystem::path>& explicit_path) {
  // A file asked for by name is used or reported: falling back here would give results from a
  // model the caller did not choose.
  if (explicit_path) {
    auto text = read_hand_model_file(*explicit_path);
    if (!text) {
      return fail(SdkError::internal(fmt::format("failed to read explicit urdf_path ({}): {}",
                                                 explicit_path->string(), text.error())));
    }
    return OfflineHandModel{std::move(*text), HandModelSource::Explicit};
  }
  if (auto user = resolve_user_hand_model(store, side, "offline", false)) {
    return OfflineHandModel{std::move(user->urdf), HandModelSource::User};
  }
  OVIX_LOG_WARN(kHandModelTarget, "offline hand_model: SN={} using built-in default URDF for {}",
                store.device_sn(), to_string(side));
  return OfflineHandModel{builtin_hand_urdf(side), HandModelSource::BuiltIn};
}

// The transform is a property of the model, so a solver is built just to read it. `model` holds
// its own reference, so the text stays alive if the cache is cleared meanwhile.
Result<RigidTransformF, SdkError> wrist_to_emf_tx(SdkParamStore& store, HandSide side) {
  auto model = hand_model_for_side(store, side);
  auto solver = HandIkSolver::from_urdf(*model);
  if (!solver) return fail(std::move(solver.error()));
  return solver->wrist_to_emf_tx();
}

}  // namespace ovix::sdk::glove
