/*
 * Turns command-line text into typed values and back for the commands: IPv4 addresses, ports,
 * versions and shell words go in or out as strings, and text that does not parse comes back as an
 * empty optional. The address and network parsers all rest on parse_ipv4 and parse_decimal, which
 * accept a text only when it fits as a whole. version_less builds on parse_semver, and
 * sn_retry_command walks the command tree and quotes through posix_single_quoted. The functions
 * keep no state between calls, so they can be called in any order.
 */
#include "commands/shared.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "args/parser.hpp"
#include "base/text/utf8.hpp"
#include "output/diagnostics.hpp"
#include "sdk/logs/log_dir.hpp"

namespace ovix::cli {
namespace {

// Reads four dot-separated numbers from left to right, with i as the single cursor. The text must
// be used up exactly, so trailing characters or a fifth part make it fail.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // At most three digits are taken per part, which keeps value at 999 or less. In "1.1.1.2000"
    // the last part reads 200, the final 0 stays unread, and the length check after the loop
    // rejects the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    // i - digits is the index of the part's first digit, so "0" passes while "01" fails.
    if (digits > 1 && text[i - digits] == '0') return std::nullopt;  // no leading zeros
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text[0] == '+') text.remove_prefix(1);
  // Ten digits are enough for 4294967295, the largest 32-bit value, and few enough that the 64-bit
  // sum cannot overflow before the range check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<SemVer> parse_semver(std::string_view text) {
  // The build part after '+' plays no role in ordering. It has to go first, or the '-' in
  // "1.2.0+a-b" would be taken for the start of a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  std::string_view core = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    while (true) {
      const auto dot = pre.find('.');
      // When no dot is left, dot is npos and substr takes the rest, so "rc.1" gives "rc" and then
      // "1".
      v.pre.emplace_back(pre.substr(0, dot));
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    const auto dot = core.find('.');
    const std::string_view piece = core.substr(0, dot);
    const auto n = parse_decimal(piece, false);
    if (!n) return std::nullopt;
    *parts[k] = *n;
    if (k < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      core.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string posix_single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote is
      // added, and a new quoted stretch is opened.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string sn_retry_command(const args::Command& root, const std::vector<std::string>& argv,
                             std::string_view sn) {
  // The command path, found as the shell finds it (selectors and global flags skipped).
  std::string path;
  const args::Command* cmd = &root;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--json" || a == "--jsonl" || a == "-V" || a == "--version" || a == "--long") continue;
    if (a == "--sn" || a == "--handedness" || a == "--type" || a == "--address" || a == "--timeout") {
      // These options take their value from the next word, which must not be mistaken for a
      // subcommand: in "--sn get sub" the path is "sub".
      ++i;
      continue;
    }
    if (a.starts_with("--sn=") || a.starts_with("--handedness=") || a.starts_with("--type=") ||
        a.starts_with("--address=") || a.starts_with("--timeout=")) {
      continue;
    }
    // Any other dash word, "--" included, ends the search, as does the first word that is no
    // subcommand. "get sensor.gain" therefore yields the path "get".
    if (a.starts_with("-")) break;
    const args::Command* sub = cmd->find_subcommand(a);
    if (sub == nullptr) break;
    path += (path.empty() ? "" : " ") + sub->name;
    cmd = sub;
  }
  if (path != "get" && path != "sub" && path != "resources") {
    return "ovix device list --sn " + std::string(sn);
  }
  // Drops the program name; the check for an empty argv keeps the start iterator from passing the
  // end.
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::size_t at = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") {
      at = i;
      break;
    }
  }
  // Words after a lone "--" are conventionally operands, so the option has to stand before it to
  // be read as an option.
  words.insert(words.begin() + static_cast<long>(at), {"--sn", std::string(sn)});
  std::string out = "ovix";
  for (const std::string& w : words) out += " " + posix_single_quoted(w);
  return out;
}

std::optional<std::filesystem::path> ovix_data_dir() {
  auto home = sdk::resolve_home_dir();
  if (!home) return std::nullopt;
  return *home / ".ovix";
}

std::optional<SetIpTarget> parse_set_ip_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    const auto a = parse_ipv4(text);
    if (!a) return std::nullopt;
    return SetIpTarget{*a, std::nullopt};
  }
  const auto a = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), true);
  // The range is checked before the narrowing cast, since 65536 would otherwise wrap to 0. A colon
  // with nothing after it fails as a missing port instead of counting as no port.
  if (!a || !port || *port > 65535 || *port < 7400 || *port == 50000) return std::nullopt;
  return SetIpTarget{*a, static_cast<std::uint16_t>(*port)};
}

std::optional<DeviceAddress> parse_device_address(std::string_view text) {
  if (text.starts_with("udp://")) text.remove_prefix(6);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), false);
  if (!a || !port || *port > 65535) return std::nullopt;
  return DeviceAddress{*a, static_cast<std::uint16_t>(*port)};
}

int address_change_state(const DeviceAddresses& d, const DeviceAddress& t) {
  if (d.saved_address) {
    // The stored state is the saved address together with the data port. Only when the target
    // equals both is it compared with what is in effect now.
    if (t.address != *d.saved_address || t.port != d.data_port) return 2;
    if (t.port != d.current_port || t.address != d.current_address) return 1;
    return 0;
  }
  // Without a saved address the current one stands in for it, so after this check only the port
  // can still differ.
  if (t.address != d.current_address || t.port != d.data_port) return 2;
  if (t.port != d.current_port) return 1;
  return 0;
}

std::optional<std::string> format_version_with_detail(const std::optional<std::string>& version,
                                                      const std::optional<std::string>& detail) {
  if (!version) return std::nullopt;
  if (detail && !detail->empty()) return fmt::format("{} ({})", *version, *detail);
  return *version;
}

bool version_less(std::string_view a, std::string_view b) {
  const auto x = parse_semver(a);
  const auto y = parse_semver(b);
  // False is also the answer for text that does not parse, in either argument order, so it does
  // not prove that a is at least b.
  if (!x || !y) return false;
  if (x->major != y->major) return x->major < y->major;
  if (x->minor != y->minor) return x->minor < y->minor;
  if (x->patch != y->patch) return x->patch < y->patch;
  // Here the three numbers are equal and only one side has a pre-release; that side is the lesser.
  if (x->pre.empty() != y->pre.empty()) return !x->pre.empty();
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const std::string& p = x->pre[i];
    const std::string& q = y->pre[i];
    if (p == q) continue;
    const bool pn = numeric(p);
    const bool qn = numeric(q);
    // Comparing lengths first orders digit strings by value without converting them, so there is
    // no overflow: "2" sorts before "11", which a plain text comparison would reverse.
    if (pn && qn) return p.size() != q.size() ? p.size() < q.size() : p < q;
    // A numeric identifier sorts before one with other characters.
    if (pn != qn) return pn;
    return p < q;
  }
  return x->pre.size() < y->pre.size();
}

bool any_setting_given(std::optional<bool> a, std::optional<bool> b, std::optional<bool> c) {
  return a.has_value() || b.has_value() || c.has_value();
}

std::optional<std::pair<std::array<std::uint8_t, 4>, unsigned>> usable_ipv4_network(
    std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto a = parse_ipv4(text.substr(0, slash));
  const auto prefix = parse_decimal(text.substr(slash + 1), false);
  if (!a || !prefix || *prefix > 32) return std::nullopt;
  if ((*a)[0] == 127) return std::nullopt;
  if (*a == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return std::nullopt;
  return std::pair{*a, static_cast<unsigned>(*prefix)};
}

std::vector<std::string> raw_argument_texts(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (const std::string& a : argv) out.push_back(base::decode_utf8_lossy(a));
  return out;
}

void warn_deprecated_argument(std::string_view old_form, std::string_view new_form) {
  print_warning(fmt::format("'{}' will be removed in a future release; use '{}'", old_form, new_form));
}

Result<DeviceIdentity, ContextError> device_identity(
    std::string_view serial_number,
    const Result<HardwareVersionBytes, std::string>& hardware_version) {
  // The read result is checked first, so a failed read is reported even when the serial number is
  // blank too.
  if (!hardware_version) {
    return fail(ContextError{
        "failed to read device hardware version; firmware compatibility is unknown",
        hardware_version.error()});
  }
  if (serial_number.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
    return fail(ContextError{"device reported an empty serial number", std::nullopt});
  }
  // The serial number is kept as given; surrounding white space is not trimmed.
  DeviceIdentity identity{std::string(serial_number), std::nullopt};
  // The read succeeded, but the optional inside it may still be empty, in which case the identity
  // carries no hardware version.
  if (const HardwareVersionBytes& v = *hardware_version) {
    identity.hardware_version = fmt::format("{}.{}.{}", (*v)[0], (*v)[1], (*v)[2]);
  }
  return identity;
}

bool item_candidate_matches(std::string_view serial, std::optional<std::string_view> item_kind,
                            std::optional<DeviceKind> wanted_type,
                            std::optional<HandSide> wanted_side) {
  if (item_kind) {
    bool names_kind = false;
    for (const DeviceKindInfo& row : kDeviceKinds) names_kind = names_kind || row.name == *item_kind;
    // A kind found in no table row, such as "tactile", puts no limit on the serial number, and
    // only the type and side filters decide.
    if (names_kind) {
      const DeviceKindInfo* row = device_kind_for_serial(serial);
      if (row == nullptr || row->name != *item_kind) return false;
    }
  }
  return device_matches_filters(serial, wanted_side, wanted_type);
}

std::optional<std::uint16_t> schema_id_of_path(const std::vector<client::ResourceEntry>& resources,
                                               std::string_view path) {
  for (const client::ResourceEntry& r : resources) {
    if (r.path == path) return r.schema_id;
  }
  return std::nullopt;
}

}  // namespace ovix::cli
