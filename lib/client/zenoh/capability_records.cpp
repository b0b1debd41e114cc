#include "client/zenoh/capability_records.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "base/json/members.hpp"
#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "client/log_targets.hpp"
#include "core/capability.hpp"

namespace ovix::client::zenoh {
namespace {

using base::json::Error;
using base::json::JsonResult;
using base::json::Reader;

constexpr std::uint8_t kDefaultPriority = 2;

/// One field of a record: its key (and another key that means the same), whether the record
/// needs it, and how its value is read.
struct Field {
  std::string_view name;
  std::string_view alias;
  bool required = false;
  std::function<JsonResult<void>(Reader&)> read;
};

/// Reads the record at the reader as an object (any key order, unknown keys skipped) or as an
/// array of the field values in order (elements past the last field skipped).
JsonResult<void> read_record(Reader& r, std::string_view what, std::span<const Field> fields) {
  return base::json::read_fields(r, what, fields, base::json::ArrayForm::Lenient,
                                 [&](std::size_t i) { return fields[i].read(r); });
}

template <class T>
std::function<JsonResult<void>(Reader&)> unsigned_into(T& out, std::string_view kind) {
  return [&out, kind](Reader& r) -> JsonResult<void> {
    auto v = r.read_unsigned(std::numeric_limits<T>::max(), kind);
    if (!v) return fail(v.error());
    out = static_cast<T>(*v);
    return {};
  };
}

template <class T>
std::function<JsonResult<void>(Reader&)> optional_unsigned_into(std::optional<T>& out,
                                                                std::string_view kind) {
  return [&out, kind](Reader& r) -> JsonResult<void> {
    auto null = r.read_null();
    if (!null) return fail(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    auto v = r.read_unsigned(std::numeric_limits<T>::max(), kind);
    if (!v) return fail(v.error());
    out = static_cast<T>(*v);
    return {};
  };
}

std::function<JsonResult<void>(Reader&)> bool_into(bool& out) {
  return [&out](Reader& r) -> JsonResult<void> {
    auto v = r.read_bool();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
}

std::function<JsonResult<void>(Reader&)> text_into(std::string& out) {
  return [&out](Reader& r) -> JsonResult<void> {
    out.clear();
    return r.read_string(out);
  };
}

/// A list of records, each read by `element`.
template <class T, class F>
std::function<JsonResult<void>(Reader&)> list_into(std::vector<T>& out, F element) {
  return [&out, element](Reader& r) -> JsonResult<void> {
    if (r.peek() != '[') return fail(r.invalid_type("a sequence"));
    if (auto e = r.enter(); !e) return e;
    out.clear();
    bool first = true;
    while (true) {
      auto more = r.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      T item;
      if (auto v = element(r, item); !v) return v;
      out.push_back(std::move(item));
    }
    r.close_array();
    r.leave();
    return {};
  };
}

JsonResult<void> read_entry(Reader& r, ZenohCapabilityEntry& e) {
  const Field fields[] = {
      {"path", "", true, text_into(e.path)},
      {"schema_id", "", false, unsigned_into(e.schema_id, "u16")},
      {"can_get", "", false, bool_into(e.can_get)},
      {"can_set", "", false, bool_into(e.can_set)},
      {"can_sub", "", false, bool_into(e.can_sub)},
      {"can_pub", "", false, bool_into(e.can_pub)},
      {"can_exec", "", false, bool_into(e.can_exec)},
      {"internal", "", false, bool_into(e.internal)},
      {"serde_format", "encoding", false, text_into(e.serde_format)},
      {"json_schema", "", false,
       [&e](Reader& rr) -> JsonResult<void> {
         auto v = rr.read_value();
         if (!v) return fail(v.error());
         if (v->is_null()) {
           e.json_schema.reset();
         } else {
           e.json_schema = std::move(*v);
         }
         return {};
       }},
  };
  return read_record(r, "ZenohCapabilityEntry", fields);
}

JsonResult<void> read_node_entry(Reader& r, ZenohNodeEntry& n) {
  const Field fields[] = {{"path", "", true, text_into(n.path)}};
  return read_record(r, "ZenohNodeEntry", fields);
}

JsonResult<void> read_response(Reader& r, ZenohCapabilityResponse& c) {
  const Field fields[] = {
      {"device_id", "", false, unsigned_into(c.device_id, "u16")},
      {"firmware_version", "", false, text_into(c.firmware_version)},
      {"serial_number", "", false, text_into(c.serial_number)},
      {"uptime_s", "", false, optional_unsigned_into(c.uptime_s, "u64")},
      {"flag", "", false, optional_unsigned_into(c.flag, "u8")},
      {"resources", "", false, list_into(c.resources, read_entry)},
      {"nodes", "", false, list_into(c.nodes, read_node_entry)},
  };
  return read_record(r, "ZenohCapabilityResponse", fields);
}

JsonResult<void> read_resource_info(Reader& r, ResourceDescription& d) {
  d.priority = kDefaultPriority;
  const Field fields[] = {
      {"resource_id", "", true, unsigned_into(d.resource_id, "u16")},
      {"path", "", true, text_into(d.path)},
      {"access", "", false, unsigned_into(d.access, "u8")},
      {"schema_id", "", false, unsigned_into(d.schema_id, "u16")},
      {"default_priority", "", false, unsigned_into(d.priority, "u8")},
      {"internal", "", false, bool_into(d.internal)},
  };
  return read_record(r, "ZenohResourceInfo", fields);
}

JsonResult<void> read_node_type(Reader& r, NodeTypeDescription& t) {
  const Field fields[] = {
      {"type_id", "", true, unsigned_into(t.type_id, "u8")},
      {"resources", "", false, list_into(t.resources, read_resource_info)},
  };
  return read_record(r, "ZenohNodeTypeEntry", fields);
}

JsonResult<void> read_node_info(Reader& r, NodeDescription& n) {
  const Field fields[] = {
      {"node_id", "", true, unsigned_into(n.node_id, "u16")},
      {"type_id", "", true, unsigned_into(n.type_id, "u8")},
      {"path", "", true, text_into(n.name)},
  };
  return read_record(r, "ZenohNodeInfo", fields);
}

/// Reads one whole document with `read` into `out`.
template <class T, class F>
Result<T, std::string> read_document(std::string_view text, F read) {
  Reader r(text);
  T out;
  if (auto v = read(r, out); !v) return fail(v.error().text());
  if (auto end = r.expect_end(); !end) return fail(end.error().text());
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint8_t normalized_priority(std::uint8_t p) { return p >= 5 ? kDefaultPriority : p; }

void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  base::json::append_string(out, key);
  out += ':';
}

}  // namespace

std::uint8_t access_bits(const ZenohCapabilityEntry& e) {
  return static_cast<std::uint8_t>((e.can_get ? kAccessGet : 0) | (e.can_set ? kAccessSet : 0) |
                                   (e.can_sub ? kAccessSub : 0) | (e.can_pub ? kAccessPub : 0) |
                                   (e.can_exec ? kAccessExec : 0));
}

Result<ZenohCapabilityResponse, std::string> read_capability_response(std::string_view json) {
  return read_document<ZenohCapabilityResponse>(json, read_response);
}

std::string write_capability_response(const ZenohCapabilityResponse& c) {
  std::string out = "{";
  bool first = true;
  append_key(out, first, "device_id");
  out += std::to_string(c.device_id);
  append_key(out, first, "firmware_version");
  base::json::append_string(out, c.firmware_version);
  append_key(out, first, "serial_number");
  base::json::append_string(out, c.serial_number);
  if (c.uptime_s) {
    append_key(out, first, "uptime_s");
    out += std::to_string(*c.uptime_s);
  }
  if (c.flag) {
    append_key(out, first, "flag");
    out += std::to_string(*c.flag);
  }
  if (!c.resources.empty()) {
    append_key(out, first, "resources");
    out += '[';
    for (std::size_t i = 0; i < c.resources.size(); ++i) {
      const ZenohCapabilityEntry& e = c.resources[i];
      if (i > 0) out += ',';
      bool f = true;
      out += '{';
      append_key(out, f, "path");
      base::json::append_string(out, e.path);
      append_key(out, f, "schema_id");
      out += std::to_string(e.schema_id);
      const std::pair<std::string_view, bool> flags[] = {
          {"can_get", e.can_get}, {"can_set", e.can_set},   {"can_sub", e.can_sub},
          {"can_pub", e.can_pub}, {"can_exec", e.can_exec}, {"internal", e.internal}};
      for (const auto& [name, value] : flags) {
        append_key(out, f, name);
        out += value ? "true" : "false";
      }
      append_key(out, f, "serde_format");
      base::json::append_string(out, e.serde_format);
      append_key(out, f, "json_schema");
      if (e.json_schema) {
        base::json::write(out, *e.json_schema);
      } else {
        out += "null";
      }
      out += '}';
    }
    out += ']';
  }
  if (!c.nodes.empty()) {
    append_key(out, first, "nodes");
    out += '[';
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"path\":";
      base::json::append_string(out, c.nodes[i].path);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<ZenohNodeTypePage, std::string> read_node_type_page(std::span<const std::uint8_t> bytes,
                                                           std::uint8_t encoding) {
  ZenohNodeTypePage page;
  if (encoding == kPageEncodingJson) {
    auto read =
        read_document<ZenohNodeTypePage>(as_text(bytes), [](Reader& r, ZenohNodeTypePage& p) {
          const Field fields[] = {
              {"current_index", "", false, unsigned_into(p.current_index, "u8")},
              {"total_count", "", false, unsigned_into(p.total_count, "u8")},
              {"node_types", "", false, list_into(p.node_types, read_node_type)},
          };
          return read_record(r, "ZenohNodeTypePage", fields);
        });
    if (!read) return fail(read.error());
    page = std::move(*read);
  } else {
    auto decoded = core::decode_node_types_page(bytes);
    if (!decoded) return fail(std::string(core::to_string(decoded.error())));
    page.current_index = decoded->current_index;
    page.total_count = decoded->total_count;
    for (const core::NodeTypeEntry& t : decoded->node_types) {
      NodeTypeDescription d;
      d.type_id = t.type_id;
      for (const core::ResourceInfo& info : t.resources) {
        d.resources.push_back({std::string(info.path.view()), info.resource_id, info.schema_id,
                               info.internal, info.default_priority, info.access});
      }
      page.node_types.push_back(std::move(d));
    }
  }
  for (NodeTypeDescription& t : page.node_types) {
    for (ResourceDescription& r : t.resources) r.priority = normalized_priority(r.priority);
  }
  return page;
}

Result<ZenohNodeListPage, std::string> read_node_page(std::span<const std::uint8_t> bytes,
                                                      std::uint8_t encoding) {
  if (encoding == kPageEncodingJson) {
    return read_document<ZenohNodeListPage>(as_text(bytes), [](Reader& r, ZenohNodeListPage& p) {
      const Field fields[] = {
          {"current_index", "", false, unsigned_into(p.current_index, "u8")},
          {"total_count", "", false, unsigned_into(p.total_count, "u8")},
          {"nodes", "", false, list_into(p.nodes, read_node_info)},
      };
      return read_record(r, "ZenohNodeListPage", fields);
    });
  }
  auto decoded = core::decode_node_list_page(bytes);
  if (!decoded) return fail(std::string(core::to_string(decoded.error())));
  ZenohNodeListPage page;
  page.current_index = decoded->current_index;
  page.total_count = decoded->total_count;
  for (const core::NodeInfo& n : decoded->nodes) {
    page.nodes.push_back({std::string(n.path.view()), n.node_id, n.type_id});
  }
  return page;
}

PayloadEncoding payload_encoding_from_format(std::string_view format) {
  const std::string lower = base::ascii_lower(format);
  if (lower == "json") return PayloadEncoding::Json;
  if (lower == "le_bytes") return PayloadEncoding::LeBytes;
  if (lower == "postcard" || lower.empty()) return PayloadEncoding::Postcard;
  OVIX_LOG_WARN(log_targets::kCapability, "Unknown data format '{}', defaulting to Postcard",
                format);
  return PayloadEncoding::Postcard;
}

SchemaAndEncoding resolve_schema_and_encoding(std::string_view path, std::uint16_t schema_id,
                                              std::optional<std::string_view> format) {
  constexpr std::uint16_t kByteVectorSchema = 17;
  constexpr std::uint16_t kJointCommandSchema = 314;
  if (path == "joint_command" && schema_id == kByteVectorSchema) {
    return {kJointCommandSchema, PayloadEncoding::LeBytes};
  }
  return {schema_id, format ? payload_encoding_from_format(*format) : PayloadEncoding::Postcard};
}

Result<ZenohCapabilityResponse, std::string> merge_capability_replies(
    const std::vector<std::string>& replies) {
  if (replies.empty()) return fail(std::string("Zenoh capability response had no pages"));
  std::vector<ZenohCapabilityResponse> read;
  read.reserve(replies.size());
  for (const std::string& reply : replies) {
    auto one = read_capability_response(reply);
    if (!one) return fail("Failed to parse capability page: " + one.error());
    read.push_back(std::move(*one));
  }
  const auto has_header = [](const ZenohCapabilityResponse& c) {
    return c.flag || !c.serial_number.empty() || c.uptime_s || !c.firmware_version.empty();
  };
  auto header = std::find_if(read.begin(), read.end(), has_header);
  if (header == read.end()) header = read.begin();
  ZenohCapabilityResponse merged;
  merged.device_id = header->device_id;
  merged.firmware_version = header->firmware_version;
  merged.serial_number = header->serial_number;
  merged.uptime_s = header->uptime_s;
  merged.flag = header->flag;
  for (ZenohCapabilityResponse& one : read) {
    std::move(one.resources.begin(), one.resources.end(), std::back_inserter(merged.resources));
    std::move(one.nodes.begin(), one.nodes.end(), std::back_inserter(merged.nodes));
  }
  return merged;
}

CapabilityTable build_capability_table_from_response(
    const std::vector<ZenohCapabilityEntry>& resources, const std::vector<ZenohNodeEntry>& nodes) {
  const auto trim_leading = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
  };
  CapabilityTable table;
  std::map<std::string, std::uint16_t, std::less<>> node_numbers;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto number = static_cast<std::uint16_t>(i + 1);
    const std::string path(trim_leading(nodes[i].path));
    node_numbers[path] = number;  // a later node of the same path takes it over
    table.nodes.push_back({path, number, 0});
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const ZenohCapabilityEntry& r = resources[i];
    ResourceEntry e;
    e.path = std::string(trim_leading(r.path));
    e.resource_id = static_cast<std::uint16_t>(i + 1);
    const std::string_view first_segment = std::string_view(e.path).substr(0, e.path.find('/'));
    if (auto n = node_numbers.find(first_segment); n != node_numbers.end()) e.node_id = n->second;
    table.path_index[e.path] = e.resource_id;
    e.access = access_bits(r);
    e.default_priority = kDefaultPriority;
    e.internal = r.internal;
    const SchemaAndEncoding resolved =
        resolve_schema_and_encoding(e.path, r.schema_id, std::string_view(r.serde_format));
    e.schema_id = resolved.schema_id;
    e.encoding = resolved.encoding;
    table.resources.push_back(std::move(e));
  }
  return table;
}

void set_default_encodings(CapabilityTable& table) {
  for (ResourceEntry& e : table.resources) {
    const SchemaAndEncoding resolved =
        resolve_schema_and_encoding(e.path, e.schema_id, std::nullopt);
    e.schema_id = resolved.schema_id;
    e.encoding = resolved.encoding;
  }
}

}  // namespace ovix::client::zenoh
