/*
 * Renders the calibrator's errors as text and implements the move-only chain that carries them out
 * of training. Each error type has a display form for messages and a debug form that quotes its
 * strings, and the outer types build theirs from those of the errors they hold. A chain owns one
 * heap-allocated link, a variant whose alternative decides how it is rendered. Moving from a chain
 * leaves it without a link, so its methods also handle a null one.
 */
#include "tactile_calibrator/error.hpp"

#include <fmt/format.h>

#include <variant>

#include "base/text/debug_text.hpp"

namespace ovix::tactile {

IoError IoError::from_errno(int errno_value) {
  // The generic category reads the number as a POSIX errno value. The detail stays empty, so
  // text() falls through to the category's message.
  return IoError{std::error_code(errno_value, std::generic_category()), {}};
}

std::string IoError::text() const { return detail.empty() ? code.message() : detail; }

std::string IoError::debug() const {
  // Doubled braces are fmt's escape for literal ones. An error built from text alone has a default
  // code, so it prints code 0 beside its message.
  return fmt::format("IoError {{ code: {}, message: {} }}", code.value(),
                     base::debug_quoted(text()));
}

std::string_view to_string(CalibratorError::Kind kind) {
  using K = CalibratorError::Kind;
  // There is no default label, so a compiler with switch warnings on can report a new enumerator
  // that has no name here. The return after the switch covers a value outside the enumeration.
  switch (kind) {
    case K::InvalidBag:
      return "InvalidBag";
    case K::ModelLoad:
      return "ModelLoad";
    case K::ModelParse:
      return "ModelParse";
    case K::Unsupported:
      return "Unsupported";
    case K::Contract:
      return "Contract";
    case K::Train:
      return "Train";
    case K::TrainingCancelled:
      return "TrainingCancelled";
    case K::Io:
      return "Io";
    case K::IoCtx:
      return "IoCtx";
  }
  return "Unknown";
}

std::string CalibratorError::to_string() const {
  switch (kind_) {
    case Kind::InvalidBag:
      return "invalid calibration bag: " + text_;
    case Kind::ModelLoad:
      return fmt::format("contact model load failed at {}: {}", path_.string(), text_);
    case Kind::ModelParse:
      return "model parse: " + text_;
    case Kind::Unsupported:
      return "unsupported: " + text_;
    case Kind::Contract:
      return "contract violation: " + text_;
    case Kind::Train:
      return "training failed: " + text_;
    case Kind::TrainingCancelled:
      // Taken from the marker's constant, so the public error and the inner chain read the same.
      return std::string(TrainingCancellationMarker::kText);
    case Kind::Io:
      return io_.text();
    case Kind::IoCtx:
      return text_ + ": " + io_.text();
  }
  return {};
}

std::string CalibratorError::debug() const {
  // The namespace qualifier is needed: inside the class, a plain to_string finds the member
  // function, which takes no argument and hides the free one.
  const std::string_view name = tactile::to_string(kind_);
  switch (kind_) {
    case Kind::ModelLoad:
      return fmt::format("ModelLoad {{ path: {}, reason: {} }}", base::debug_quoted(path_.string()),
                         base::debug_quoted(text_));
    case Kind::TrainingCancelled:
      return std::string(name);
    case Kind::Io:
      return fmt::format("Io({})", io_.debug());
    case Kind::IoCtx:
      return fmt::format("IoCtx {{ context: {}, source: {} }}", base::debug_quoted(text_),
                         io_.debug());
    // Handles the kinds that carry a single text: InvalidBag, ModelParse, Unsupported, Contract
    // and Train. A new kind with more fields needs its own case, or its debug form will drop them.
    default:
      return fmt::format("{}({})", name, base::debug_quoted(text_));
  }
}

namespace {
struct MessageLink {
  std::string text;
};
struct IoContextLink {
  std::string context;
  IoError source;
};
struct CalibratorContextLink {
  std::string context;
  CalibratorError source;
};
}  // namespace

struct ErrorChain::Link {
  std::variant<MessageLink, TrainingCancellationMarker, IoContextLink, CalibratorContextLink> v;
};

ErrorChain::ErrorChain(std::unique_ptr<Link> link) : link_(std::move(link)) {}
// The move operations and the destructor are defaulted here, after Link is defined, because
// unique_ptr needs the complete type to delete it.
ErrorChain::ErrorChain(ErrorChain&&) noexcept = default;
ErrorChain& ErrorChain::operator=(ErrorChain&&) noexcept = default;
ErrorChain::~ErrorChain() = default;

ErrorChain ErrorChain::message(std::string text) {
  return ErrorChain(std::make_unique<Link>(Link{MessageLink{std::move(text)}}));
}
ErrorChain ErrorChain::cancelled() {
  return ErrorChain(std::make_unique<Link>(Link{TrainingCancellationMarker{}}));
}
ErrorChain ErrorChain::context(std::string context, IoError source) {
  return ErrorChain(
      std::make_unique<Link>(Link{IoContextLink{std::move(context), std::move(source)}}));
}
ErrorChain ErrorChain::context(std::string context, CalibratorError source) {
  return ErrorChain(
      std::make_unique<Link>(Link{CalibratorContextLink{std::move(context), std::move(source)}}));
}

bool ErrorChain::is_cancellation() const {
  return link_ && std::holds_alternative<TrainingCancellationMarker>(link_->v);
}

std::string ErrorChain::to_string() const {
  if (!link_) return {};
  return std::visit(
      [](const auto& l) -> std::string {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, MessageLink>) {
          return l.text;
        } else if constexpr (std::is_same_v<L, TrainingCancellationMarker>) {
          return std::string(TrainingCancellationMarker::kText);
        } else {
          // Both context links come here. Their source is left out, and to_string_alternate()
          // appends it.
          return l.context;
        }
      },
      link_->v);
}

std::string ErrorChain::to_string_alternate() const {
  std::string out = to_string();
  if (!link_) return out;
  if (const auto* io = std::get_if<IoContextLink>(&link_->v)) {
    out += ": " + io->source.text();
  } else if (const auto* c = std::get_if<CalibratorContextLink>(&link_->v)) {
    out += ": " + c->source.to_string();
    // cause() is non-null only for IoCtx, whose display already ends with the I/O text. Context
    // "w" over io_ctx("c", e) therefore gives "w: c: e: e", while an Io source gives just "w: e".
    if (const IoError* cause = c->source.cause()) out += ": " + cause->text();
  }
  return out;
}

std::string ErrorChain::debug() const {
  if (!link_) return "ErrorChain";
  return std::visit(
      [](const auto& l) -> std::string {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, MessageLink>) {
          return base::debug_quoted(l.text);
        } else if constexpr (std::is_same_v<L, TrainingCancellationMarker>) {
          return std::string(TrainingCancellationMarker::kDebug);
        } else if constexpr (std::is_same_v<L, IoContextLink>) {
          return fmt::format("Context {{ context: {}, source: {} }}", base::debug_quoted(l.context),
                             l.source.debug());
        } else {
          return fmt::format("Context {{ context: {}, source: {} }}", base::debug_quoted(l.context),
                             l.source.debug());
        }
      },
      link_->v);
}

}  // namespace ovix::tactile
