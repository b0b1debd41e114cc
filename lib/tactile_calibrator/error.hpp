#pragma once

// Errors of the tactile contact-model calibrator: `CalibratorError`, the value every public
// operation fails with, and `ErrorChain`, the chained error of the inner training routine.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/result.hpp"

namespace ovix::tactile {

/// An I/O failure: a system error code, or a text of its own where there is no code (a short
/// read, an archive library's message). It names no further cause.
struct IoError {
  std::error_code code;
  std::string detail;  ///< used instead of the code's message when not empty

  static IoError from_errno(int errno_value);
  static IoError from_code(std::error_code code) { return IoError{code, {}}; }
  static IoError other(std::string text) { return IoError{{}, std::move(text)}; }

  /// The error's own text ("No such file or directory").
  std::string text() const;
  /// `IoError { code: 2, message: "No such file or directory" }`.
  std::string debug() const;
};

/// The calibrator's error. Variants in their fixed order; each has a fixed display text.
class CalibratorError {
 public:
  enum class Kind : std::uint8_t {
    InvalidBag,         ///< "invalid calibration bag: {message}"
    ModelLoad,          ///< "contact model load failed at {path}: {reason}"
    ModelParse,         ///< "model parse: {message}"
    Unsupported,        ///< "unsupported: {message}"
    Contract,           ///< "contract violation: {message}"
    Train,              ///< "training failed: {message}"
    TrainingCancelled,  ///< "training cancelled"
    Io,                 ///< the I/O error's own text
    IoCtx,              ///< "{context}: {I/O error}"
  };

  static CalibratorError invalid_bag(std::string message) {
    return {Kind::InvalidBag, std::move(message)};
  }
  static CalibratorError model_load(std::filesystem::path path, std::string reason) {
    CalibratorError e{Kind::ModelLoad, std::move(reason)};
    e.path_ = std::move(path);
    return e;
  }
  static CalibratorError model_parse(std::string message) {
    return {Kind::ModelParse, std::move(message)};
  }
  static CalibratorError unsupported(std::string message) {
    return {Kind::Unsupported, std::move(message)};
  }
  static CalibratorError contract(std::string message) {
    return {Kind::Contract, std::move(message)};
  }
  static CalibratorError train(std::string message) { return {Kind::Train, std::move(message)}; }
  static CalibratorError training_cancelled() { return {Kind::TrainingCancelled, {}}; }
  static CalibratorError io(IoError error) {
    CalibratorError e{Kind::Io, {}};
    e.io_ = std::move(error);
    return e;
  }
  static CalibratorError io_ctx(std::string context, IoError source) {
    CalibratorError e{Kind::IoCtx, std::move(context)};
    e.io_ = std::move(source);
    return e;
  }

  Kind kind() const { return kind_; }
  /// The one text of `InvalidBag`, `ModelParse`, `Unsupported`, `Contract` and `Train`; the
  /// reason of `ModelLoad`; the context of `IoCtx`; empty otherwise.
  const std::string& message() const { return text_; }
  /// The model directory or file of `ModelLoad`; empty otherwise.
  const std::filesystem::path& path() const { return path_; }
  /// The I/O error of `Io` and `IoCtx`; nullptr otherwise.
  const IoError* io_error() const {
    return kind_ == Kind::Io || kind_ == Kind::IoCtx ? &io_ : nullptr;
  }
  /// The error this one names as its cause: the source of `IoCtx`. `Io` is transparent (it
  /// names what its I/O error names, which is nothing); the other variants name none.
  const IoError* cause() const { return kind_ == Kind::IoCtx ? &io_ : nullptr; }

  /// The display text.
  std::string to_string() const;
  /// The debug form: `InvalidBag("x")`, `ModelLoad { path: "/m", reason: "r" }`,
  /// `IoCtx { context: "c", source: IoError { ... } }`, `Io(IoError { ... })`,
  /// `TrainingCancelled`.
  std::string debug() const;

  friend bool operator==(const CalibratorError& a, const CalibratorError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.path_ == b.path_ &&
           a.io_.code == b.io_.code && a.io_.detail == b.io_.detail;
  }

 private:
  CalibratorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
  IoError io_;
};

/// Name of a variant ("ModelLoad").
std::string_view to_string(CalibratorError::Kind kind);

/// The unit error a cancelled training returns. Displays "training cancelled"; no cause.
struct TrainingCancellationMarker {
  static constexpr std::string_view kText = "training cancelled";
  static constexpr std::string_view kDebug = "TrainingCancellationMarker";
};

/// The error value of the inner training routine: an outermost link that may name a cause.
/// Links: a message (no cause); a context over an `IoError`; a context over a
/// `CalibratorError` (whose own cause follows); the cancellation marker (alone, never
/// wrapped). Move-only; it owns its errors.
class ErrorChain {
 public:
  static ErrorChain message(std::string text);
  static ErrorChain cancelled();
  static ErrorChain context(std::string context, IoError source);
  static ErrorChain context(std::string context, CalibratorError source);

  ErrorChain(ErrorChain&&) noexcept;
  ErrorChain& operator=(ErrorChain&&) noexcept;
  ErrorChain(const ErrorChain&) = delete;
  ErrorChain& operator=(const ErrorChain&) = delete;
  ~ErrorChain();

  /// Whether the outermost error is the `TrainingCancellationMarker` (by type).
  bool is_cancellation() const;
  /// The plain form: the outermost link's own text.
  std::string to_string() const;
  /// The alternate form: every link's own text, outermost first, joined by ": ".
  std::string to_string_alternate() const;
  std::string debug() const;

 private:
  struct Link;
  explicit ErrorChain(std::unique_ptr<Link> link);
  std::unique_ptr<Link> link_;
};

/// Turns the inner training result into the public one: success unchanged; the cancellation
/// marker becomes `TrainingCancelled`; any other chain `Train` with the chain's alternate form.
template <class T>
Result<T, CalibratorError> finish_training(Result<T, ErrorChain>&& inner) {
  if (inner) return std::move(*inner);
  ErrorChain chain = std::move(inner.error());
  if (chain.is_cancellation()) return fail(CalibratorError::training_cancelled());
  return fail(CalibratorError::train(chain.to_string_alternate()));
}

/// Context for a failed I/O or calibrator result, built only on failure:
/// `TRY(with_context(read(p), [&] { return fmt::format("read staged npz {}", p); }))`.
template <class T, class E, class F>
Result<T, ErrorChain> with_context(Result<T, E>&& result, F&& make_context) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return fail(ErrorChain::context(make_context(), std::move(result.error())));
}

}  // namespace ovix::tactile
