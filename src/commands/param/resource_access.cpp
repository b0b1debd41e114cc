/*
 * Decides from a device's listing whether an operation on a path may go ahead. Access bits are
 * turned into flags, the flags of entries that share a path are united, and the union is tested
 * against the operation. Both forms of the check end in the same merge, test and list of allowed
 * names, and differ in how they find the deciding entry.
 */
#include "commands/param/resource_access.hpp"

#include <algorithm>

namespace ovix::cli {

namespace {

bool allows(const AccessFlags& flags, ResourceOperation operation) {
  switch (operation) {
    case ResourceOperation::Get:
      return flags.get;
    case ResourceOperation::Set:
      // Exec alone is enough for set, so a path that lists only exec passes the check.
      return flags.set || flags.exec;
    case ResourceOperation::Sub:
      return flags.sub;
  }
  // Reached only for a value that no case names, which counts as not allowed.
  return false;
}

}  // namespace

AccessFlags access_flags_of(std::uint8_t access) noexcept {
  // The values are placed by position, so their order must match the members of AccessFlags; as
  // all are bool, a swap would still compile.
  return {(access & client::kAccessGet) != 0, (access & client::kAccessSet) != 0,
          (access & client::kAccessSub) != 0, (access & client::kAccessPub) != 0,
          (access & client::kAccessExec) != 0};
}

std::vector<ResourceAccessEntry> resource_access_entries(
    const std::vector<client::ResourceEntry>& resources) {
  std::vector<ResourceAccessEntry> out;
  out.reserve(resources.size());
  for (const client::ResourceEntry& r : resources)
    out.push_back({r.path, access_flags_of(r.access)});
  return out;
}

std::optional<UnsupportedOperation> check_resource_access(
    const std::vector<ListedResource>& resources, const std::vector<std::string>& candidates,
    std::string_view path_as_typed, ResourceOperation operation, std::string_view device) {
  for (const std::string& candidate : candidates) {
    auto first = std::find_if(resources.begin(), resources.end(),
                              [&](const ListedResource& r) { return r.path == candidate; });
    if (first == resources.end() || !first->flags) continue;
    std::vector<ResourceAccessEntry> rest;
    // Entries of other paths are collected too, since merged_access_flags filters by path. Those
    // without marks are left out, having nothing to add.
    for (auto later = first + 1; later != resources.end(); ++later) {
      if (later->flags) rest.push_back({later->path, *later->flags});
    }
    const AccessFlags flags = merged_access_flags(rest, candidate, *first->flags);
    // The first candidate with marks settles the matter either way: after a refusal here, later
    // candidates are not tried.
    if (allows(flags, operation)) return std::nullopt;
    return UnsupportedOperation{std::string(path_as_typed), operation, std::string(device),
                                allowed_operation_names(flags)};
  }
  return std::nullopt;
}

AccessFlags merged_access_flags(const std::vector<ResourceAccessEntry>& rest, std::string_view path,
                                AccessFlags found) {
  // Marks are only ever added. With get found and later entries of the path carrying set and exec,
  // the result is get, set and exec; an empty `rest` returns `found` unchanged.
  for (const ResourceAccessEntry& e : rest) {
    if (e.path != path) continue;
    found.get = found.get || e.flags.get;
    found.set = found.set || e.flags.set;
    found.sub = found.sub || e.flags.sub;
    found.pub = found.pub || e.flags.pub;
    found.exec = found.exec || e.flags.exec;
  }
  return found;
}

std::vector<std::string> allowed_operation_names(const AccessFlags& flags) {
  std::vector<std::string> names;
  if (flags.get) names.emplace_back("get");
  if (flags.set) names.emplace_back("set");
  if (flags.sub) names.emplace_back("sub");
  if (flags.pub) names.emplace_back("pub");
  if (flags.exec) names.emplace_back("exec");
  return names;
}

std::optional<UnsupportedOperation> check_resource_access(
    const std::vector<client::ResourceEntry>& resources, std::string_view path,
    ResourceOperation operation, std::string_view device) {
  std::vector<ResourceAccessEntry> entries = resource_access_entries(resources);
  std::size_t i = 0;
  while (i < entries.size() && entries[i].path != path) ++i;
  if (i == entries.size()) return std::nullopt;
  // The index is below the size here, so the start is at most the end, and a match on the last
  // entry gives an empty `rest`.
  const std::vector<ResourceAccessEntry> rest(entries.begin() + static_cast<long>(i) + 1,
                                              entries.end());
  const AccessFlags flags = merged_access_flags(rest, path, entries[i].flags);
  if (allows(flags, operation)) return std::nullopt;
  return UnsupportedOperation{std::string(path), operation, std::string(device),
                              allowed_operation_names(flags)};
}

}  // namespace ovix::cli
