/*
 * Builds view records from users, calibration status and bundle reports, and turns finished views
 * into a human text or a JSON document. Absence travels as an unset optional: the builders leave
 * the field empty, and the writers then mostly drop its key. Component lists are mapped from the
 * report, may be corrected by upsert_component and reconcile_model_components, and end in
 * render_artifact_list or write_components. Those steps recognise components by the exact strings
 * for name and state, so a changed word must change in each of them. The JSON side writes stored
 * strings as they are, while visible_text and styles belong to the human side.
 */
#include "commands/user/user_views.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/json/write.hpp"
#include "base/order/listing_order.hpp"
#include "commands/common/timestamps.hpp"
#include "output/style.hpp"
#include "output/value_format.hpp"
#include "output/view_text.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli::user {
namespace {

// Besides the final line break this removes the column padding of a last row; a text of nothing
// but blanks becomes empty.
std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// "%Y-%m-%d" of a creation time text: an RFC 3339 text carries its date in its own offset.
std::string creation_date(std::string_view text) {
  // The parsed instant serves only as a test and is dropped. "2026-11-23T08:00:00+09:00" is 23:00
  // UTC on the day before, yet its first ten characters keep 2026-11-23, the date where it was
  // written.
  if (base::order::rfc3339_instant_ns(text)) return std::string(text.substr(0, 10));
  return std::string(date_part_of_timestamp(text));
}

// An unset status means that nothing is known, which is kept apart from a known status with both
// hands false ("not calibrated").
std::string calibration_text(const std::optional<Calibrated>& c) {
  if (!c) return "calibration status unavailable";
  if (c->left && c->right) return "calibrated: left, right";
  if (c->left) return "calibrated: left";
  if (c->right) return "calibrated: right";
  return "not calibrated";
}

std::string zoned(TimePoint t) { return format_timestamp_with_zone(local_zoned_time(t)); }

// `text` in `style` as decided by the colour setting of `stream`.
std::string painted_on(Stream stream, Style style, std::string_view text) {
  // `style` is a copy, so setting its stream here leaves shared constants such as kDimStyle as
  // they were.
  style.stream = stream;
  return paint_shown(style, text);
}

// Without an entry the view keeps its defaults: `calibrated` false and no file fields, which
// write_hand turns into a single key. With an entry the calibration time is the file's
// modification time, and that may itself be unset.
HandArtifactView hand_view(const std::optional<ModelFileEntry>& entry) {
  HandArtifactView v;
  if (!entry) return v;
  v.calibrated = true;
  v.file_name = entry->file_name;
  v.size_bytes = entry->size_bytes;
  v.calibrated_at = entry->modified;
  return v;
}

void write_hand(base::json::Writer& w, const HandArtifactView& v) {
  w.begin_object();
  w.key("calibrated");
  w.boolean(v.calibrated);
  if (v.file_name) {
    w.key("file_name");
    w.string(*v.file_name);
  }
  if (v.size_bytes) {
    w.key("size_bytes");
    w.integer(*v.size_bytes);
  }
  if (v.calibrated_at) {
    w.key("calibrated_at");
    w.string(serialize_calibrated_at(*v.calibrated_at));
  }
  w.end_object();
}

// Writes a key and its array but no object around them, so the caller must have an object open and
// must close it afterwards.
void write_components(base::json::Writer& w, const std::vector<ComponentView>& list) {
  w.key("components");
  w.begin_array();
  for (const ComponentView& c : list) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    if (c.device_sn) {
      w.key("device_sn");
      w.string(*c.device_sn);
    }
    w.key("state");
    w.string(c.state);
    if (c.reason) {
      w.key("reason");
      w.string(*c.reason);
    }
    if (c.detail) {
      w.key("detail");
      w.string(*c.detail);
    }
    w.end_object();
  }
  w.end_array();
}

// The leading space belongs to the suffix, so a component without a serial leaves no gap behind
// its name.
std::string serial_suffix(const ComponentView& c) {
  return c.device_sn ? fmt::format(" [{}]", visible_text(*c.device_sn)) : std::string();
}

// These words reach the JSON `reason` field as well as the text, so changing one changes the
// output that programs read. Two of them say "hand_model" where the enumerator says Ik. The switch
// has no default label, which lets a compiler warn about an enumerator without a case; a value
// outside the enumerators falls through to the empty string.
const char* reason_word(sdk::ArtifactReason reason) {
  switch (reason) {
    case sdk::ArtifactReason::ParamMissing:
      return "param_missing";
    case sdk::ArtifactReason::FileMissing:
      return "file_missing";
    case sdk::ArtifactReason::NotSdkManaged:
      return "not_sdk_managed";
    case sdk::ArtifactReason::IncompletePair:
      return "incomplete_pair";
    case sdk::ArtifactReason::NoCompleteRun:
      return "no_complete_run";
    case sdk::ArtifactReason::InvalidBagContract:
      return "invalid_bag_contract";
    case sdk::ArtifactReason::LegacyIkIgnored:
      return "legacy_hand_model_ignored";
    case sdk::ArtifactReason::DefaultUserIkDisabled:
      return "default_user_hand_model_disabled";
  }
  return "";
}

// upsert_component, reconcile_model_components and render_artifact_list compare against these
// exact words; a respelled state would drop out of their tests without a compile error.
const char* state_word(sdk::ArtifactState state) {
  switch (state) {
    case sdk::ArtifactState::Present:
      return "present";
    case sdk::ArtifactState::Missing:
      return "missing";
    case sdk::ArtifactState::Skipped:
      return "skipped";
  }
  return "";
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::vector<ListRow> user_list_rows(const std::vector<sdk::UserInfo>& users,
                                    std::string_view current_user_id,
                                    CalibrationStatus (*status_of)(const sdk::UserInfo&)) {
  std::vector<ListRow> rows;
  for (const sdk::UserInfo& u : users) {
    ListRow row;
    row.name = u.display_name;
    // Compared by id, so the display name plays no part in which row is marked current.
    row.is_current = u.user_id == current_user_id;
    if (u.is_default) {
      // Both flags are set only in this branch, so their keys appear only on a default user's row.
      // Such a row has neither `calibrated` nor `created_at`.
      row.is_default = true;
      row.calibratable = false;
    } else {
      const CalibrationStatus status = status_of(u);
      row.calibrated = Calibrated{status.left_hand.has_value(), status.right_hand.has_value()};
      // An empty creation time counts as unknown: the field stays unset, and both the JSON key and
      // the "created" words are left out.
      if (!u.created_at.empty()) row.created_at = u.created_at;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ShowView build_show_view(const sdk::UserInfo& user, bool is_current,
                         const CalibrationStatus& status) {
  ShowView v;
  v.name = user.display_name;
  v.is_current = is_current;
  v.description = user.description;
  v.left_hand = hand_view(status.left_hand);
  v.right_hand = hand_view(status.right_hand);
  for (const TactileModelEntry& e : status.tactile) {
    TactileEntryView t;
    t.sn = e.sn;
    t.calibrated = e.complete();
    t.calibrated_at = e.model_time;
    // Missing files are listed only for a partial model. An entry with none of its files keeps an
    // empty list, and user_show_text relies on this to say "not calibrated" instead of "incomplete
    // model".
    if (e.present() && !e.complete()) t.missing_model_files = e.missing_files;
    v.tactile.push_back(std::move(t));
  }
  return v;
}

std::string serialize_calibrated_at(TimePoint time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch());
  // Rounds down, not toward zero, so the fraction is never negative. Half a second before the
  // epoch becomes second -1 with a fraction of 500,000,000 ns, written as
  // 1969-12-31T23:59:59.500+00:00.
  auto secs = floor<seconds>(ns);
  auto frac = ns - secs;
  const sys_seconds s{secs};
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const long long f = frac.count();
  if (f != 0) {
    // Takes the coarsest unit that loses nothing. 500,000,000 ns divides by a million and gives
    // ".500"; 1,500,000 ns divides only by a thousand and gives ".001500"; 7 ns needs all nine
    // digits. The zero padding holds the place value, since ".5" for 500 ns would mean half a
    // second.
    if (f % 1'000'000 == 0) {
      out += fmt::format(".{:03}", f / 1'000'000);
    } else if (f % 1'000 == 0) {
      out += fmt::format(".{:06}", f / 1'000);
    } else {
      out += fmt::format(".{:09}", f);
    }
  }
  // The offset is fixed text: the calendar fields above come straight from the system clock's UTC
  // count, with no time zone applied.
  out += "+00:00";
  return out;
}

// An unset size or time prints as nothing, but the two spaces before it stay, so such a line can
// end in blanks.
std::string render_hand_artifact_line(std::string_view label, const HandArtifactView& v,
                                      Stream stream) {
  if (!v.calibrated)
    return fmt::format("  {}: {}  \u2013", label, painted_on(stream, kDimStyle, "not calibrated"));
  return fmt::format("  {}: {}  {}  {}  {}", label, painted_on(stream, kSuccessStyle, "calibrated"),
                     visible_text(v.file_name.value_or("")),
                     v.size_bytes ? human_byte_size(*v.size_bytes) : "",
                     v.calibrated_at ? zoned(*v.calibrated_at) : "");
}

std::vector<ComponentView> map_bundle_components(const std::vector<sdk::BundleArtifact>& report) {
  std::vector<ComponentView> out;
  for (const sdk::BundleArtifact& a : report) {
    ComponentView c;
    c.name = a.name;
    c.device_sn = a.device_sn;
    c.state = state_word(a.state);
    if (a.reason) c.reason = reason_word(*a.reason);
    out.push_back(std::move(c));
  }
  return out;
}

// Only the first matching entry is replaced, and it keeps its position in the list. Serials are
// compared as optionals, so two absent ones match as well. The name of `component` itself is not
// checked: the caller must pass a "tactile.model".
void upsert_component(std::vector<ComponentView>& list, ComponentView component,
                      bool keep_present) {
  for (ComponentView& c : list) {
    if (c.name == "tactile.model" && c.device_sn == component.device_sn) {
      if (keep_present && c.state == "present") return;
      c = std::move(component);
      // Needed after the move: falling through would go on comparing with, and then append, a
      // moved-from component.
      return;
    }
  }
  list.push_back(std::move(component));
}

// For the serial "B2" and the one missing file "contact.npz" the detail reads "missing
// contact.npz".
ComponentView incomplete_model_component(std::string_view sn,
                                         const std::vector<std::string>& missing) {
  return ComponentView{"tactile.model", std::string(sn), "skipped", "incomplete_model",
                       "missing " + joined(missing)};
}

void reconcile_model_components(std::vector<ComponentView>& list,
                                const std::map<std::string, std::set<std::string>>& model_devices) {
  // Serials are gathered before the list is touched, because upsert_component may append and so
  // invalidate iterators into it. The set removes duplicates and makes appended entries come in
  // ascending serial order. Components of other names count too, so a device known only by its
  // "tactile.run" also gets a model entry.
  std::set<std::string> serials;
  for (const ComponentView& c : list) {
    if (c.device_sn) serials.insert(*c.device_sn);
  }
  for (const auto& [sn, files] : model_devices) serials.insert(sn);
  for (const std::string& sn : serials) {
    const bool has_present = std::any_of(list.begin(), list.end(), [&](const ComponentView& c) {
      return c.name == "tactile.model" && c.device_sn == sn && c.state == "present";
    });
    // A present model is left alone whatever files the bundle holds. Past this line the device has
    // no present entry, so the `false` given to upsert_component below cannot overwrite one.
    if (has_present) continue;
    const auto found = model_devices.find(sn);
    // A device listed with an empty file set is treated like one that is not listed: both end as
    // "not_in_bundle".
    if (found != model_devices.end() && !found->second.empty()) {
      const auto missing = missing_tactile_model_files(found->second);
      if (!missing.empty()) {
        // This also replaces an entry whose state was "missing". As "skipped" it then shows in
        // render_artifact_list, which prints no line for missing components.
        upsert_component(list, incomplete_model_component(sn, missing), false);
      } else {
        upsert_component(list,
                         ComponentView{"tactile.model", sn, "skipped", "not_declared_in_manifest",
                                       "bundle carries the model files but does not declare them"},
                         false);
      }
    } else {
      upsert_component(list, ComponentView{"tactile.model", sn, "skipped", "not_in_bundle", {}},
                       false);
    }
  }
}

// Two passes put the present components before the skipped ones, each group in list order. A
// component in another state, such as "missing", gets no line, so a list holding only those reads
// "(no artifacts)".
std::string render_artifact_list(const std::vector<ComponentView>& components) {
  std::vector<std::string> present;
  std::vector<std::string> skipped;
  for (const ComponentView& c : components) {
    if (c.state == "present") {
      present.push_back(fmt::format("  - {}{}", visible_text(c.name), serial_suffix(c)));
    }
  }
  for (const ComponentView& c : components) {
    if (c.state != "skipped") continue;
    // The note is put together from the raw reason and detail, then passes through visible_text as
    // a whole before it is dimmed. Styling first would expose the style codes to that conversion.
    // Without a reason it reads "(skipped: skipped)".
    const std::string note =
        fmt::format("(skipped: {}{})", c.reason.value_or("skipped"),
                    c.detail ? fmt::format(" \u2014 {}", *c.detail) : std::string());
    skipped.push_back(fmt::format("  {} {}{} {}", style_bright_yellow_bold("\u26a0"),
                                  visible_text(c.name), serial_suffix(c),
                                  style_dim(visible_text(note))));
  }
  std::vector<std::string> lines = present;
  if (present.empty()) {
    if (skipped.empty()) return fmt::format("  {}", style_dim("(no artifacts)"));
    lines.push_back(fmt::format("  {}", style_dim("(none installed)")));
  }
  lines.insert(lines.end(), skipped.begin(), skipped.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::vector<std::string> incomplete_tactile_lines(const std::vector<TactileModelEntry>& entries) {
  std::vector<std::string> lines;
  for (const TactileModelEntry& e : entries) {
    // Same test for a partial model as in build_show_view: a complete entry and one with no files
    // both give no line.
    if (e.present() && !e.complete()) {
      lines.push_back(fmt::format("  - SN {} (missing {})", e.sn, joined(e.missing_files)));
    }
  }
  return lines;
}

std::string human_text(const ListView& view) {
  std::string out = fmt::format("Local users ({}):\n", view.users.size());
  for (const ListRow& row : view.users) {
    // The blank takes the place of the star, so names line up whether or not a row is current.
    const std::string marker = row.is_current ? style_bright_green_bold("*").render() : " ";
    if (row.is_default.value_or(false)) {
      out += fmt::format("  {} {:<16} {}\n", marker, visible_text(row.name),
                         style_dim("(hand model not calibratable)"));
    } else {
      const std::string created =
          row.created_at ? "  created " + creation_date(*row.created_at) : std::string();
      // The widths are minimums: a name over 16 characters is printed whole and pushes the rest of
      // its row to the right.
      out += fmt::format("  {} {:<16} {:<24}{}\n", marker, visible_text(row.name),
                         calibration_text(row.calibrated), visible_text(created));
    }
  }
  // With no creation time, "calibrated: left" is padded from 16 to 24 characters. On the last row
  // those eight blanks go together with the line break; on earlier rows they stay.
  return trim_end(std::move(out));
}

std::string user_show_text(const ShowView& v, Stream stream) {
  std::string out =
      fmt::format("User: {}{}\n", visible_text(v.name), v.is_current ? " (current)" : "");
  if (v.description) out += fmt::format("Description: {}\n", visible_text(*v.description));
  out += "Hand model calibration (per user + hand side):\n";
  // The label "Left " carries a blank to match the width of "Right", which lines up the colons.
  out += render_hand_artifact_line("Left ", v.left_hand, stream) + "\n";
  out += render_hand_artifact_line("Right", v.right_hand, stream) + "\n";
  out += "Tactile calibration (per device SN):\n";
  if (v.tactile.empty()) out += fmt::format("  {}\n", painted_on(stream, kDimStyle, "none"));
  for (const TactileEntryView& t : v.tactile) {
    const std::string sn = visible_text(t.sn);
    if (t.calibrated) {
      // The serial is made visible before it gets here; the time is optional even for a calibrated
      // entry and then leaves only the two spaces.
      out += fmt::format("  SN {}: {}  {}\n", sn, painted_on(stream, kSuccessStyle, "calibrated"),
                         t.calibrated_at ? zoned(*t.calibrated_at) : "");
    } else if (!t.missing_model_files.empty()) {
      out += fmt::format(
          "  SN {}: {}  {}\n", sn, painted_on(stream, kWarningStyle, "incomplete model"),
          painted_on(stream, kDimStyle, "(missing " + joined(t.missing_model_files) + ")"));
    } else {
      out += fmt::format("  SN {}: {}\n", sn, painted_on(stream, kDimStyle, "not calibrated"));
    }
  }
  return trim_end(std::move(out));
}

// Styles follow standard output here. Text meant for another stream has to come from
// user_show_text with that stream.
std::string human_text(const ShowView& v) { return user_show_text(v, Stream::Stdout); }

// The message's names were checked or made visible where it was built; it keeps its styles.
std::string human_text(const ActionView& v) { return action_view_text(v.message); }

std::string human_text(const ExportView& v) {
  return export_view_text(visible_text(v.name), visible_text(v.path), v.size_bytes,
                          render_artifact_list(v.components));
}

// The text comes from `preview_text` alone; the other fields of the view appear only in its JSON.
std::string human_text(const PreviewView& v) { return preview_view_text(v.preview_text); }

std::string human_text(const ImportView& v) {
  return import_view_text(visible_text(v.name), visible_text(v.current_user),
                          render_artifact_list(v.components));
}

void write_json(base::json::Writer& w, const ListView& view) {
  w.begin_object();
  w.key("users");
  w.begin_array();
  for (const ListRow& row : view.users) {
    w.begin_object();
    w.key("name");
    w.string(row.name);
    w.key("is_current");
    w.boolean(row.is_current);
    if (row.is_default) {
      w.key("is_default");
      w.boolean(*row.is_default);
    }
    if (row.calibratable) {
      w.key("calibratable");
      w.boolean(*row.calibratable);
    }
    if (row.calibrated) {
      w.key("calibrated");
      w.begin_object();
      w.key("left");
      w.boolean(row.calibrated->left);
      w.key("right");
      w.boolean(row.calibrated->right);
      w.end_object();
    }
    // The stored text goes out unshortened; only human_text reduces it to a date.
    if (row.created_at) {
      w.key("created_at");
      w.string(*row.created_at);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_json(base::json::Writer& w, const ShowView& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.key("is_current");
  w.boolean(v.is_current);
  if (v.description) {
    w.key("description");
    w.string(*v.description);
  }
  w.key("left_hand");
  write_hand(w, v.left_hand);
  w.key("right_hand");
  write_hand(w, v.right_hand);
  w.key("tactile");
  w.begin_array();
  for (const TactileEntryView& t : v.tactile) {
    w.begin_object();
    w.key("sn");
    w.string(t.sn);
    w.key("calibrated");
    w.boolean(t.calibrated);
    if (t.calibrated_at) {
      w.key("calibrated_at");
      w.string(serialize_calibrated_at(*t.calibrated_at));
    }
    // A complete entry and one with no files both lack this key; `calibrated` tells them apart.
    if (!t.missing_model_files.empty()) {
      w.key("missing_model_files");
      w.begin_array();
      for (const std::string& name : t.missing_model_files) w.string(name);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// `message` is not written, since it is wording for people; the same facts are in the other
// fields.
void write_json(base::json::Writer& w, const ActionView& v) {
  w.begin_object();
  w.key("action");
  w.string(v.action);
  w.key("name");
  w.string(v.name);
  if (v.previous_name) {
    w.key("previous_name");
    w.string(*v.previous_name);
  }
  w.key("current_user");
  w.string(v.current_user);
  w.end_object();
}

void write_json(base::json::Writer& w, const ExportView& v) {
  w.begin_object();
  w.key("path");
  w.string(v.path);
  w.key("name");
  w.string(v.name);
  if (v.size_bytes) {
    w.key("size_bytes");
    w.integer(*v.size_bytes);
  }
  write_components(w, v.components);
  w.end_object();
}

void write_json(base::json::Writer& w, const PreviewView& v) {
  w.begin_object();
  w.key("source_user");
  w.string(v.source_user);
  w.key("created_at");
  w.string(v.created_at);
  // Unlike the optional fields around it, this key is written even without a value, as null, so a
  // reader can count on finding it.
  base::json::write_or_null(w, "bundle_version", v.bundle_version);
  w.key("device_sns");
  w.begin_array();
  for (const std::string& sn : v.device_sns) w.string(sn);
  w.end_array();
  write_components(w, v.components);
  w.end_object();
}

void write_json(base::json::Writer& w, const ImportView& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.key("current_user");
  w.string(v.current_user);
  write_components(w, v.components);
  w.end_object();
}

}  // namespace ovix::cli::user
