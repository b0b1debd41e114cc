/*
 * Keeps the latest refusal text per (device, topic) in one map, with writers under the exclusive
 * lock and lookups under the shared one. The pointer that `note` returns doubles as the writer's
 * proof of ownership when it later clears the note.
 */
#include "sdk/subscription_hub/handler_refusals.hpp"

#include <fmt/format.h>

namespace ovix::sdk {

HandlerRefusals& HandlerRefusals::global() {
  static auto* notes = new HandlerRefusals();  // never destroyed: handler tasks may outlive main
  return *notes;
}

std::string HandlerRefusals::key_of(std::string_view device, std::string_view topic) {
  // A serial number never holds a unit separator: the key cannot be built two ways.
  return fmt::format("{}\x1f{}", device, topic);
}

HandlerRefusals::Note HandlerRefusals::note(std::string_view device, std::string_view topic,
                                            std::string text) {
  auto stored = std::make_shared<const std::string>(std::move(text));
  std::unique_lock lock(mutex_);
  notes_.insert_or_assign(key_of(device, topic), stored);
  return stored;
}

void HandlerRefusals::clear_if_same(std::string_view device, std::string_view topic,
                                    const Note& note) {
  std::unique_lock lock(mutex_);
  auto it = notes_.find(key_of(device, topic));
  // Compares pointers, not texts: a newer note with the same wording is a different object and
  // stays.
  if (it != notes_.end() && it->second == note) notes_.erase(it);
}

HandlerRefusals::Note HandlerRefusals::find(std::string_view device, std::string_view topic) const {
  std::shared_lock lock(mutex_);
  auto it = notes_.find(key_of(device, topic));
  // The returned pointer keeps the text alive even if the note is replaced or erased afterwards.
  return it == notes_.end() ? nullptr : it->second;
}

}  // namespace ovix::sdk
