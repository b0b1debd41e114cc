/*
 * Keeps a fixed set of settings and checks each new value before storing it. insert_json5 looks
 * the key up in a table, parses the text, checks the result against the shape the table gives and
 * only then stores it. The constructor fills in a default for each key in the table, and the typed
 * getters rely on both: they use the stored value without testing for absence or type. Endpoint
 * lists may be given per mode and are resolved against the current mode when they are read.
 */
#include "zenoh/config.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text/ascii.hpp"
#include "zenoh/json5.hpp"

namespace ovix::zenoh {
namespace {

namespace json = base::json;

// What a key's value must look like. Endpoints and WhatList are both lists of strings, optionally
// split by mode; they differ in what each string must be. A new shape needs its own case in
// check_shape, where a value matching no case is accepted.
enum class Shape : std::uint8_t { Bool, Millis, Text, Mode, Endpoints, WhatList };

struct KeySpec {
  std::string_view key;
  Shape shape;
};

// Only keys listed here can be set. A new entry also needs a default in the constructor, of the
// same shape, because defaults are not checked.
constexpr KeySpec kKeys[] = {
    {"mode", Shape::Mode},
    {"listen/endpoints", Shape::Endpoints},
    {"connect/endpoints", Shape::Endpoints},
    {"transport/unicast/lowlatency", Shape::Bool},
    {"transport/unicast/qos/enabled", Shape::Bool},
    {"transport/link/tx/lease", Shape::Millis},
    {"transport/unicast/open_timeout", Shape::Millis},
    {"transport/unicast/accept_timeout", Shape::Millis},
    {"scouting/multicast/enabled", Shape::Bool},
    {"scouting/multicast/address", Shape::Text},
    {"scouting/multicast/autoconnect", Shape::WhatList},
    {"scouting/gossip/autoconnect", Shape::WhatList},
};

// Matches the whole key, not a prefix. The result points into the constant table, so it stays
// valid throughout the program; null means the key is unknown.
const KeySpec* find_key(std::string_view key) {
  for (const KeySpec& k : kKeys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

// Serves three uses: the value of "mode", the keys of a per-mode object and the entries of the
// autoconnect lists.
bool is_mode_name(std::string_view s) { return s == "peer" || s == "router" || s == "client"; }

// Stops at the first bad entry and returns its message. An empty list passes, as the endpoint
// defaults need.
Result<void, std::string> check_string_list(const json::Value& v, bool endpoints) {
  if (!v.is_array()) return fail(std::string("expects an array of strings"));
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return fail(std::string("expects an array of strings"));
    if (endpoints) {
      if (auto r = validate_endpoint(e.as_string()); !r) return r;
    } else if (!is_mode_name(e.as_string())) {
      return fail(fmt::format("has an unknown mode \"{}\"", e.as_string()));
    }
  }
  return {};
}

/// A list, or an object of lists keyed by mode.
Result<void, std::string> check_per_mode_list(const json::Value& v, bool endpoints) {
  // The object form may name any subset of the modes, and lists for modes other than the current
  // one are checked too, since the mode can change later. Lists cannot be nested by mode a second
  // time.
  if (!v.is_object()) return check_string_list(v, endpoints);
  for (const json::Member& m : v.as_object()) {
    if (!is_mode_name(m.key)) return fail(fmt::format("has an unknown mode \"{}\"", m.key));
    if (auto r = check_string_list(m.value, endpoints); !r) return r;
  }
  return {};
}

// Messages start with a verb because insert_json5 puts the quoted key in front, as in: "mode"
// expects "peer", "router" or "client".
Result<void, std::string> check_shape(Shape shape, const json::Value& v) {
  switch (shape) {
    case Shape::Bool:
      if (!v.is_bool()) return fail(std::string("expects a boolean"));
      return {};
    case Shape::Millis:
      if (!v.is_number() || !v.as_number().as_u64()) {
        return fail(std::string("expects a whole number of milliseconds"));
      }
      return {};
    case Shape::Text:
      if (!v.is_string() || v.as_string().empty()) return fail(std::string("expects a text"));
      return {};
    case Shape::Mode:
      if (!v.is_string() || !is_mode_name(v.as_string())) {
        return fail(std::string("expects \"peer\", \"router\" or \"client\""));
      }
      return {};
    case Shape::Endpoints:
      return check_per_mode_list(v, true);
    case Shape::WhatList:
      return check_per_mode_list(v, false);
  }
  return {};
}

bool valid_port(std::string_view p) {
  // Five digits are at most 99999, so the conversion cannot overflow and the range test below
  // decides.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // Requiring the parse to reach the end rejects "80a", which would otherwise be read as 80. Signs
  // are refused too, as from_chars takes no plus sign and no minus for an unsigned type.
  return ec == std::errc() && ptr == p.data() + p.size() && v <= 65535;
}

json::Value strings(std::initializer_list<const char*> items) {
  json::Array a;
  for (const char* s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// Checks the spelling only; nothing is resolved or opened. The first slash ends the protocol, and
// the rest is read as a socket name for unix or as host and port for tcp and udp.
Result<void, std::string> validate_endpoint(std::string_view endpoint) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid endpoint \"{}\": {}", endpoint, why));
  };
  const auto slash = endpoint.find('/');
  if (slash == std::string_view::npos) return bad("expected <protocol>/<address>");
  const std::string_view proto = endpoint.substr(0, slash);
  const std::string_view rest = endpoint.substr(slash + 1);
  if (proto == "unix") {
    // "." and ".." consist of permitted characters but name directories, so they need their own
    // test. A further slash fails the character check below, which keeps the name to a single path
    // component.
    if (rest.empty() || rest == "." || rest == "..") return bad("expected a socket name");
    for (char c : rest) {
      const bool ok = base::is_ascii_alnum(c) || c == '.' || c == ':' || c == '_' || c == '-';
      if (!ok) return bad("socket names hold letters, digits and \".:_-\"");
    }
    return {};
  }
  if (proto != "tcp" && proto != "udp") return bad("unknown protocol");
  // An IPv6 host has colons of its own, so the last one marks the port: "[a:b]:80" splits into
  // "[a:b]" and "80". Refusing a colon at position 0 also guarantees a non-empty host for the
  // front() and back() calls below.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad("expected <host>:<port>");
  const std::string_view host = rest.substr(0, colon);
  if (!valid_port(rest.substr(colon + 1))) return bad("invalid port");
  if (host.front() == '[') {
    // The size test rejects "[]", which has both brackets but nothing between them.
    if (host.back() != ']' || host.size() < 3) return bad("unclosed IPv6 bracket");
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(base::is_ascii_hex_digit(c) || c == ':' || c == '.')) {
        return bad("invalid IPv6 address");
      }
    }
    return {};
  }
  // A colon is not allowed here, so an IPv6 address without brackets is refused rather than split
  // at a doubtful place.
  for (char c : host) {
    const bool ok = base::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    if (!ok) return bad("invalid host");
  }
  return {};
}

Config::Config() {
  values_.insert("mode", "peer");
  values_.insert("listen/endpoints", json::Value(json::Array{}));
  values_.insert("connect/endpoints", json::Value(json::Array{}));
  values_.insert("transport/unicast/lowlatency", false);
  values_.insert("transport/unicast/qos/enabled", true);
  values_.insert("transport/link/tx/lease", 10000);
  values_.insert("transport/unicast/open_timeout", 10000);
  values_.insert("transport/unicast/accept_timeout", 10000);
  values_.insert("scouting/multicast/enabled", true);
  values_.insert("scouting/multicast/address", "224.0.0.224:7446");
  values_.insert("scouting/multicast/autoconnect", strings({"router", "peer"}));
  values_.insert("scouting/gossip/autoconnect", strings({"router", "peer"}));
}

// The value is JSON5 text, so a string needs its own quotes: the mode is set with "router"
// including the quotes, not with the bare word. Nothing is stored until both parsing and the shape
// check succeed, so a failed call leaves the earlier value in place.
Result<void, std::string> Config::insert_json5(std::string_view key, std::string_view value) {
  const KeySpec* spec = find_key(key);
  if (spec == nullptr) return fail(fmt::format("unknown key \"{}\"", key));
  auto v = parse_json5(value);
  if (!v) return fail(fmt::format("invalid JSON5 value for \"{}\": {}", key, v.error()));
  if (auto r = check_shape(spec->shape, *v); !r) {
    return fail(fmt::format("\"{}\" {}", key, r.error()));
  }
  values_.insert(std::string(key), std::move(*v));
  return {};
}

// Gives the value as stored, so a per-mode object comes back whole rather than resolved for the
// current mode.
const json::Value* Config::get(std::string_view key) const { return values_.find(key); }

// Peer needs no test of its own, as the shape check admits just the three names.
Mode Config::mode() const {
  const std::string& m = values_.find("mode")->as_string();
  if (m == "router") return Mode::Router;
  if (m == "client") return Mode::Client;
  return Mode::Peer;
}

// The key must be one whose value is a list or a per-mode object, because the lookup is used
// without a null test. The mode is read at each call, so mode and endpoints can be set in either
// order.
std::vector<std::string> Config::endpoints_for_mode(std::string_view key) const {
  const json::Value* v = values_.find(key);
  if (v->is_object()) {
    const char* name = mode() == Mode::Router   ? "router"
                       : mode() == Mode::Client ? "client"
                                                : "peer";
    v = v->find(name);
    // A mode the object does not name has no endpoints; there is no fallback to another mode's
    // list. In client mode, an object with only a "router" list gives an empty result.
    if (v == nullptr) return {};
  }
  std::vector<std::string> out;
  for (const json::Value& e : v->as_array()) out.push_back(e.as_string());
  return out;
}

std::vector<std::string> Config::listen_endpoints() const {
  return endpoints_for_mode("listen/endpoints");
}
std::vector<std::string> Config::connect_endpoints() const {
  return endpoints_for_mode("connect/endpoints");
}
bool Config::multicast_scouting() const {
  return values_.find("scouting/multicast/enabled")->as_bool();
}
// Returns a copy, so the caller's text is unaffected by later changes to the settings.
std::string Config::scouting_address() const {
  return values_.find("scouting/multicast/address")->as_string();
}

}  // namespace ovix::zenoh
