#pragma once

// Why a virtual topic publishes nothing: a handler that refuses what it is given (an input of
// an unsupported layout, a model that does not load) logs why once and notes the same text
// here, per (device, output topic), until it accepts again or stops. A subscriber that waits in
// vain asks for the note instead of guessing that the device is silent.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace ovix::sdk {

class HandlerRefusals {
 public:
  using Note = std::shared_ptr<const std::string>;

  /// The process-wide notes.
  static HandlerRefusals& global();

  /// Notes `text` as the refusal of (`device`, `topic`), replacing an older note; returns the
  /// note, which its writer keeps to take it back.
  Note note(std::string_view device, std::string_view topic, std::string text);
  /// Removes the note of (`device`, `topic`) when it still is `note` (a newer task of the same
  /// topic keeps its own).
  void clear_if_same(std::string_view device, std::string_view topic, const Note& note);
  /// The note of (`device`, `topic`), or nullptr.
  Note find(std::string_view device, std::string_view topic) const;

 private:
  static std::string key_of(std::string_view device, std::string_view topic);

  mutable std::shared_mutex mutex_;
  std::map<std::string, Note, std::less<>> notes_;
};

/// A handler's hold on its note: `set` notes a refusal once (later calls keep the first text
/// until `clear`), `clear` takes it back; destruction does not clear (the handler's end does).
class RefusalNote {
 public:
  RefusalNote() = default;
  RefusalNote(std::string device, std::string topic)
      : device_(std::move(device)), topic_(std::move(topic)) {}

  bool active() const { return note_ != nullptr; }
  /// Notes the text `make()` builds unless a note of this hold is in place.
  template <class Make>
  void set_once(Make&& make) {
    if (!note_) note_ = HandlerRefusals::global().note(device_, topic_, make());
  }
  void clear() {
    if (note_) HandlerRefusals::global().clear_if_same(device_, topic_, note_);
    note_.reset();
  }

 private:
  std::string device_;
  std::string topic_;
  HandlerRefusals::Note note_;
};

}  // namespace ovix::sdk
