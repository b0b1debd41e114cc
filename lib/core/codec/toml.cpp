/*
 * Turns message records and JSON values into toml++ nodes, decodes nodes back into records, and
 * words the refusals. Encoding works from the leaves up: the codec's builder for a field yields a
 * Node, and `put` moves it into its parent, where a null Node stands for no value and adds
 * nothing. Decoding matches a table by key or an array by position and writes each field straight
 * into the caller's record. The first refusal ends the walk, and each table level it passes on the
 * way out prepends its key, so the path reads from the outermost key down.
 */
#include <cstdio>

#include "base/json/reader.hpp"
#include "base/text/float.hpp"
#include "core/codec/seen_fields.hpp"
#include "core/codec/toml_impl.hpp"

namespace ovix::core::codec {

namespace toml_checks {

// Throws instead of returning, so a document that trips one of the reader's internal checks
// reaches the caller as the same exception type as other malformed text.
void check_failed(const char* /*condition*/) {
  // The reader has no position to give here; the check's own text would mean nothing to the
  // file's author.
  throw toml::parse_error("malformed document", toml::source_position{});
}

}  // namespace toml_checks

std::string TomlError::text() const {
  std::string out = message + "\n";
  if (!path.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out += ".";
      out += path[i];
    }
    out += "`\n";
  }
  return out;
}

namespace toml_internal {
namespace {

std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

// The buffer has room for whatever the fields can store, in range or not: a 16-bit year and 8-bit
// month and day need at most 13 characters and the terminator.
std::string date_text(const toml::date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(d.year),
                static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  return buf;
}

std::string time_text(const toml::time& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.nanosecond != 0) {
    char buf[16];
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 1000000 ns
    // becomes "001000000", then "001" once trimmed. Zero was ruled out above, so a digit is left
    // after the point.
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(t.nanosecond));
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

// The sign is taken off before dividing, since `/` and `%` would otherwise both give negative
// parts: -420 minutes becomes "-07:00" and -30 becomes "-00:30".
std::string offset_text(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  const int m = o.minutes < 0 ? -o.minutes : o.minutes;
  return std::string(o.minutes < 0 ? "-" : "+") + two(static_cast<unsigned>(m / 60)) + ":" +
         two(static_cast<unsigned>(m % 60));
}

}  // namespace

// A date-time without an offset is a local one and gets no suffix. A node of another type gives an
// empty text.
std::string datetime_text(const toml::node& n) {
  if (const auto* d = n.as_date()) return date_text(d->get());
  if (const auto* t = n.as_time()) return time_text(t->get());
  if (const auto* dt = n.as_date_time()) {
    const toml::date_time& v = dt->get();
    std::string out = date_text(v.date) + "T" + time_text(v.time);
    if (v.offset) out += offset_text(*v.offset);
    return out;
  }
  return {};
}

// Words the found value for an "invalid type" refusal. Dates and times show as strings, matching
// the text that `datetime_text` gives for them, and floats keep a decimal point, so 2.0 is not
// mistaken for the integer 2.
std::string show(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::boolean:
      return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::integer:
      return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + base::text::plain_with_point(n.as_floating_point()->get()) + "`";
    case toml::node_type::string:
      return "string " + base::json::quoted_for_error(n.as_string()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "string " + base::json::quoted_for_error(datetime_text(n));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "unit value";
  }
}

namespace {

// Calls `f` with `node` as its concrete node type, to be moved from.
template <class F>
void with_concrete(toml::node& node, F&& f) {
  // `f` is instantiated for every case, so it must accept each of the concrete types. The node is
  // left moved-from; for a node of no listed type `f` is not called.
  switch (node.type()) {
    case toml::node_type::table:
      f(std::move(*node.as_table()));
      break;
    case toml::node_type::array:
      f(std::move(*node.as_array()));
      break;
    case toml::node_type::string:
      f(std::move(*node.as_string()));
      break;
    case toml::node_type::integer:
      f(std::move(*node.as_integer()));
      break;
    case toml::node_type::floating_point:
      f(std::move(*node.as_floating_point()));
      break;
    case toml::node_type::boolean:
      f(std::move(*node.as_boolean()));
      break;
    case toml::node_type::date:
      f(std::move(*node.as_date()));
      break;
    case toml::node_type::time:
      f(std::move(*node.as_time()));
      break;
    case toml::node_type::date_time:
      f(std::move(*node.as_date_time()));
      break;
    default:
      break;
  }
}

}  // namespace

// A null node leaves the key out, which is how an empty optional or a JSON null vanishes from a
// table. A key already present takes the new value.
void put(toml::table& table, std::string_view key, Node node) {
  if (!node) return;
  with_concrete(*node, [&](auto&& n) { table.insert_or_assign(key, std::move(n)); });
}

// A null node is dropped and later elements move up: JSON [1, null, 2] becomes [1, 2].
void put(toml::array& array, Node node) {
  if (!node) return;
  with_concrete(*node, [&](auto&& n) { array.push_back(std::move(n)); });
}

TomlResult<Node> build_json(const base::json::Value& v) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return Node();
    case Kind::Bool:
      return Node(std::make_unique<toml::value<bool>>(v.as_bool()));
    case Kind::Number:
      // The order decides the TOML type: signed integer first, then refusal of what fits just a
      // u64, such as 9223372036854775808, and a float for the rest. Without the middle step such a
      // number would turn into a float and could lose digits.
      if (auto i = v.as_number().as_i64()) {
        return Node(std::make_unique<toml::value<std::int64_t>>(*i));
      } else if (v.as_number().as_u64()) {
        return fail(refuse("u64 value was too large"));
      }
      return Node(std::make_unique<toml::value<double>>(clear_nan_sign(v.as_number().as_f64())));
    case Kind::String:
      return Node(std::make_unique<toml::value<std::string>>(v.as_string()));
    case Kind::Array: {
      auto a = std::make_unique<toml::array>();
      for (const auto& e : v.as_array()) {
        auto r = build_json(e);
        if (!r) return r;
        put(*a, std::move(*r));
      }
      return Node(std::move(a));
    }
    case Kind::Object: {
      auto t = std::make_unique<toml::table>();
      for (const auto& m : v.as_object()) {
        auto r = build_json(m.value);
        if (!r) return r;
        put(*t, m.key, std::move(*r));
      }
      return Node(std::move(t));
    }
  }
  return Node();
}

// Has no failure path. Dates and times become JSON strings, so passing the result through
// `build_json` gives strings, not dates.
base::json::Value json_of(const toml::node& n) {
  using base::json::Value;
  switch (n.type()) {
    case toml::node_type::boolean:
      return Value(n.as_boolean()->get());
    case toml::node_type::integer:
      return Value(n.as_integer()->get());
    case toml::node_type::floating_point:
      return Value(n.as_floating_point()->get());
    case toml::node_type::string:
      return Value(n.as_string()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return Value(datetime_text(n));
    case toml::node_type::array: {
      base::json::Array a;
      for (const auto& e : *n.as_array()) a.push_back(json_of(e));
      return Value(std::move(a));
    }
    case toml::node_type::table: {
      base::json::Object o;
      for (const auto& [k, v] : *n.as_table()) o.insert(std::string(k.str()), json_of(v));
      return Value(std::move(o));
    }
    default:
      return Value();
  }
}

TomlError invalid_type(const toml::node& node, std::string_view expected) {
  return refuse("invalid type: " + show(node) + ", expected " + std::string(expected));
}

TomlError invalid_length(std::size_t count, std::string_view expectation) {
  return refuse("invalid length " + std::to_string(count) + ", expected " +
                std::string(expectation));
}

TomlError integer_out_of_range(std::int64_t value, std::string_view kind) {
  return refuse("invalid value: integer `" + std::to_string(value) + "`, expected " +
                std::string(kind));
}

TomlError not_an_array_of(const toml::node& node, std::size_t length) {
  return invalid_type(node, "an array of length " + std::to_string(length));
}

TomlError array_too_short(std::size_t count, std::size_t length) {
  return invalid_length(count, "an array of length " + std::to_string(length));
}

TomlError not_an_enum(const toml::node& node, std::string_view type_name) {
  return invalid_type(node, "enum " + std::string(type_name));
}

TomlError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return refuse("unknown variant `" + std::string(name) + "`, expected " + enum_expectation(names));
}

namespace {

// The name goes into the message, not the path: a missing `w` inside `orientation` is reported as
// "in `orientation`".
TomlError missing_field(std::string_view name) {
  return refuse("missing field `" + std::string(name) + "`");
}

// The default writes into the record itself and can fail. Both callers first check that
// `shape.defaults` has an entry for the field.
TomlResult<void> take_default(const RecordCodec& codec, std::size_t index, void* record) {
  auto r = codec.defaults[index](record);
  if (!r) return fail(refuse(r.error().message));
  return {};
}

}  // namespace

// `record` must point to the type that `codec` describes, as nothing checks the untyped pointer. A
// field that fails ends the build, and its error gains no key path here.
TomlResult<Node> build_record(const RecordCodec& codec, const void* record) {
  const RecordShape& shape = *codec.shape;
  auto table = std::make_unique<toml::table>();
  for (std::size_t i = 0; i < shape.count; ++i) {
    auto node = codec.build[i](record);
    if (!node) return node;
    put(*table, shape.names[i], std::move(*node));
  }
  return Node(std::move(table));
}

// Fields are written as they are met, so after a refusal the record may hold some new values
// beside its old ones.
TomlResult<void> decode_record(const RecordCodec& codec, const toml::node& node, void* record) {
  const RecordShape& shape = *codec.shape;
  const std::size_t count = shape.count;
  if (const auto* table = node.as_table()) {
    SeenFields seen(count);
    for (const auto& [key, value] : *table) {  // ascending key order
      const std::size_t index = shape.find(key.str());
      // `find` gives `count` for an unknown name. Skipping it before `mark` matters, because
      // `mark` does not check its index.
      if (index == count) continue;
      seen.mark(index);
      if (auto r = codec.decode[index](value, record); !r) {
        prepend_key(r.error(), key.str());
        return r;
      }
    }
    // Runs after every present key has been decoded, so a bad value is reported ahead of a missing
    // field. A default is tried before the optional flag, and an absent optional without one stays
    // as the record had it.
    for (std::size_t i = 0; i < count; ++i) {
      if (seen[i]) continue;
      if (!shape.defaults[i].empty()) {
        if (auto r = take_default(codec, i, record); !r) return r;
      } else if (!shape.optional[i]) {
        return fail(missing_field(shape.names[i]));
      }
    }
    return {};
  }
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i < array->size()) {
        if (auto r = codec.decode[i]((*array)[i], record); !r) return r;
      } else if (!shape.defaults[i].empty()) {
        if (auto r = take_default(codec, i, record); !r) return r;
      } else {
        // `i` is the first position with neither an element nor a default: [5] for a record of two
        // such fields gives length 1. Being optional does not excuse a field here, unlike in a
        // table.
        return fail(invalid_length(i, struct_length_expectation(shape.type_name, count)));
      }
    }
    // Checked last, so a bad element among the first `count` is reported before the surplus.
    if (array->size() > count)
      return fail(invalid_length(array->size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(node, "struct " + std::string(shape.type_name)));
}

}  // namespace toml_internal
}  // namespace ovix::core::codec
