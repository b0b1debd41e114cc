/*
 * Reads and edits TOML tables through dotted keys and, on top of that, rewrites a stored parameter
 * table into its current form. Lookups walk the key in place, while inserts and removals split it
 * first and then work on the table that holds the last segment. Normalisation applies the glove
 * rewrites through those same helpers, then prunes, and tells a real change by comparing the
 * result with a copy that went through the common steps alone. Pointers returned by lookups point
 * into the table, so an edit of that key ends their use.
 */
#include "sdk/storage/param_table.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/text/trim.hpp"

namespace ovix::sdk {
namespace {

// Gives at least one part, even for an empty key, so callers may use back() unchecked. Empty
// segments are kept: "a..b" gives "a", "" and "b". The parts are views into the key's text, which
// must outlive them.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// The table holding the last segment, or nullptr.
toml::table* parent_table(toml::table& table, const std::vector<std::string_view>& parts) {
  toml::table* at = &table;
  // Written as i + 1 < size so that the last segment is left out without an unsigned subtraction.
  // A one-segment key skips the loop and yields the root table.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* next = at->get(parts[i]);
    if (next == nullptr || !next->is_table()) return nullptr;
    at = next->as_table();
  }
  return at;
}

bool is_blank_string(const toml::node* node) {
  return node != nullptr && node->is_string() &&
         base::trim_ascii_whitespace(node->as_string()->get()).empty();
}

// An absent node is neither blank nor set, so this is not the plain negation of is_blank_string. A
// number or a table counts as set, which keeps migrate from overwriting it.
bool holds_non_blank_string_or_other(const toml::node* node) {
  return node != nullptr && !is_blank_string(node);
}

// Integers count too, because a file may say 1 or -90 where the default is written 1.0 or -90.0.
std::optional<double> number_of(const toml::node& node) {
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return std::nullopt;
}

bool list_near(const toml::node* node, const std::array<double, 3>& expected) {
  if (node == nullptr || !node->is_array()) return false;
  const toml::array& list = *node->as_array();
  if (list.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto v = number_of(list[i]);
    if (!v || std::fabs(*v - expected[i]) > 1e-6) return false;
  }
  return true;
}

void migrate(toml::table& table, std::string_view old_key, std::string_view new_key) {
  // The old key goes in every case, even when its value is then dropped because it is blank or the
  // new key is already set. The removed node is an owned copy, so it stays valid while the table
  // is edited.
  TomlNodePtr old_value = remove_dotted(table, old_key);
  if (!old_value || is_blank_string(old_value.get())) return;
  if (holds_non_blank_string_or_other(find_dotted(table, new_key))) return;
  (void)insert_dotted(table, new_key, *old_value);
}

void normalize_glove(toml::table& t) {
  for (const char* key :
       {"hand_model_content", "calibration.tip_offsets", "algorithms.tactile_binary.model_dir"}) {
    remove_dotted(t, key);
  }
  for (const char* key : {"calibration.hand_model_path", "calibration.hand_model_paths.ovixhand",
                          "calibration.hand_model_paths.ovixhand2"}) {
    if (is_blank_string(find_dotted(t, key))) remove_dotted(t, key);
  }
  migrate(t, "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.ovixhand");
  migrate(t, "calibration.hand_model_paths.hand_2", "calibration.hand_model_paths.ovixhand2");

  constexpr std::string_view kProfile = "calibration.hand_profile";
  if (const toml::node* profile = find_dotted(t, kProfile)) {
    // Integer profiles other than 1 and 2, such as 7, stay as they are.
    if (const auto* i = profile->as_integer()) {
      if (i->get() == 1)
        (void)insert_dotted(t, kProfile, toml::value<std::string>("ovixhand"));
      else if (i->get() == 2)
        (void)insert_dotted(t, kProfile, toml::value<std::string>("ovixhand2"));
    } else if (const auto* s = profile->as_string()) {
      // The view points into the stored string, so it must not be read after the key is removed or
      // replaced below.
      const std::string_view trimmed = base::trim_ascii_whitespace(s->get());
      if (trimmed.empty()) {
        remove_dotted(t, kProfile);
      } else if (trimmed == "ovixhand1") {
        (void)insert_dotted(t, kProfile, toml::value<std::string>("ovixhand"));
      }
    }
  }

  constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";
  if (const toml::node* s = find_dotted(t, kSensitivity)) {
    if (const auto v = number_of(*s); v && std::fabs(*v - 1.0) <= 1e-9)
      remove_dotted(t, kSensitivity);
  }

  constexpr std::string_view kPosition = "visualization.waist_to_wrist_offset.position";
  constexpr std::string_view kRpy = "visualization.waist_to_wrist_offset.rpy";
  const toml::node* position = find_dotted(t, kPosition);
  const toml::node* rpy = find_dotted(t, kRpy);
  // Both lists must match the same pair. A position of [0.1, 0.15, 0.05] with an rpy of [0, 0, 90]
  // mixes the two pairs and is kept whole.
  if ((list_near(position, {0.1, 0.15, 0.05}) && list_near(rpy, {0.0, 0.0, -90.0})) ||
      (list_near(position, {0.1, -0.15, 0.05}) && list_near(rpy, {0.0, 0.0, 90.0}))) {
    remove_dotted(t, kPosition);
    remove_dotted(t, kRpy);
  }
}

}  // namespace

TomlNodePtr clone_node(const toml::node& node) {
  // A node can be copied only as its concrete type, so visit supplies that type and its copy
  // constructor does the work.
  return node.visit([](const auto& concrete) -> TomlNodePtr {
    return std::make_unique<std::remove_cvref_t<decltype(concrete)>>(concrete);
  });
}

const toml::node* find_dotted(const toml::table& table, std::string_view key) {
  // Walked segment by segment without a copy: handlers read parameters at every message.
  const toml::table* at = &table;
  // Each step cuts the leading segment off the local view, so after the loop the key is just the
  // last segment. An empty key has no dot and is looked up as an empty name in the root.
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.')) {
    const toml::node* next = at->get(key.substr(0, dot));
    if (next == nullptr || !next->is_table()) return nullptr;
    at = next->as_table();
    key.remove_prefix(dot + 1);
  }
  return at->get(key);
}

std::optional<std::string_view> segment_holding_value(const toml::table& table,
                                                      std::string_view key) {
  const toml::table* at = &table;
  std::size_t start = 0;
  // The key is left whole and start moves instead, so that the prefix up to dot can be returned.
  // With "b.c.d" and a string at "b.c", the second step has start 2 and dot 3 and returns "b.c".
  // The last segment is not examined, since a value there may be replaced.
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos;
       start = dot + 1, dot = key.find('.', start)) {
    const toml::node* next = at->get(key.substr(start, dot - start));
    if (next == nullptr) return std::nullopt;
    if (!next->is_table()) return key.substr(0, dot);
    at = next->as_table();
  }
  return std::nullopt;
}

Result<void, SdkError> insert_dotted(toml::table& table, std::string_view key,
                                     const toml::node& value) {
  // Checked first, so that a conflict changes nothing.
  if (segment_holding_value(table, key)) {
    return fail(SdkError::internal("path conflict: expected table but found value"));
  }
  const auto parts = split_key(key);
  toml::table* at = &table;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* next = at->get(parts[i]);
    if (next == nullptr) {
      next = at->insert_or_assign(parts[i], toml::table{}).first->second.as_table();
    }
    // Not null: the check above ruled out values on the way, and a missing segment has just become
    // a table.
    at = next->as_table();
  }
  at->insert_or_assign(parts.back(), value);
  return {};
}

TomlNodePtr remove_dotted(toml::table& table, std::string_view key) {
  const auto parts = split_key(key);
  toml::table* parent = parent_table(table, parts);
  if (parent == nullptr) return nullptr;
  toml::node* found = parent->get(parts.back());
  if (found == nullptr) return nullptr;
  // Copied before the erase, which destroys the node in the table.
  TomlNodePtr copy = clone_node(*found);
  parent->erase(parts.back());
  return copy;
}

void prune_empty_tables(toml::table& table) {
  for (auto it = table.begin(); it != table.end();) {
    if (toml::table* sub = it->second.as_table()) {
      // Children go first, so that for an empty [a.b] the table b is erased and a, now empty,
      // follows in the same pass.
      prune_empty_tables(*sub);
      if (sub->empty()) {
        // erase returns the next entry, so the increment below must be skipped.
        it = table.erase(it);
        continue;
      }
    }
    ++it;
  }
}

bool normalize_param_table(std::uint8_t device_class, toml::table& table) {
  const bool was_empty = table.empty();
  // The snapshot gets the meta removal and the pruning but not the glove rewrites, so those two
  // steps alone do not make the tables differ.
  toml::table snapshot = table;
  snapshot.erase("meta");
  prune_empty_tables(snapshot);

  table.erase("meta");
  if (device_class == core::kDeviceClassGlove) normalize_glove(table);
  prune_empty_tables(table);
  // With x = 1 beside meta, both sides end as x = 1 and the result is false. With meta alone both
  // end empty and equal, and the second condition makes it true.
  return table != snapshot || (!was_empty && table.empty());
}

}  // namespace ovix::sdk
