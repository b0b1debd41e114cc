#include "commands/user/bundle_file.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/stop_gates.hpp"
#include "base/text/ascii.hpp"
#include "base/write_all.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::cli::user {
namespace {

namespace fs = std::filesystem;
using Kind = BundleFileFailure::Kind;

BundleFileFailure failure(Kind kind, std::string message) { return {kind, std::move(message)}; }

std::string errno_text(int e) { return std::strerror(e); }

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

/// The next entry's bytes, at most `limit` + 1 of them (more tells the entry is too large).
Result<std::string, std::string> read_entry(archive* a, std::uint64_t limit) {
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return fail(archive_error(a));
    if (n == 0) return data;
    const std::uint64_t room = limit + 1 - data.size();
    data.append(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(room, n)));
    if (data.size() > limit) return data;
  }
}

std::string entry_name(archive_entry* entry) {
  const char* raw = sdk::bundle_entry_name(entry);
  return raw != nullptr ? raw : "";
}

/// How a walk of the bundle's entries fails: the archive's error after `prefix`, or the count.
auto walk_fault(archive* a, std::string_view prefix) {
  return [a, prefix](sdk::BundleZipFault fault, std::size_t) {
    if (fault == sdk::BundleZipFault::TooManyEntries) {
      return failure(Kind::Invalid, sdk::bundle_entry_count_text());
    }
    return failure(Kind::Invalid, std::string(prefix) + archive_error(a));
  };
}

constexpr std::string_view kInvalidZip = "invalid bundle zip: ";

bool is_directory(archive_entry* entry, const std::string& name) {
  return archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/');
}

BundleFileResult<std::string> rewritten_manifest(const std::string& text,
                                                 const std::string& sdk_user_id,
                                                 const std::string& display_name) {
  auto parsed = base::json::parse(text);
  if (!parsed) return fail(failure(Kind::Invalid, "bad manifest: " + parsed.error().text()));
  base::json::Value manifest = std::move(*parsed);
  base::json::Value* owner = manifest.is_object() ? manifest.as_object().find("owner") : nullptr;
  if (owner == nullptr || !owner->is_object()) {
    return fail(failure(Kind::Invalid, "manifest missing owner"));
  }
  owner->as_object().insert("sdkUserId", base::json::Value(sdk_user_id));
  owner->as_object().insert("displayName", base::json::Value(display_name));
  owner->as_object().insert("isDefault", base::json::Value(sdk_user_id.empty()));
  std::string out;
  base::json::Writer w(out, base::json::Style::Compact);
  w.value(manifest);
  return out;
}

/// One planned output entry of a rewrite.
struct PlannedEntry {
  std::string name;
  bool directory = false;
  std::uint64_t size = 0;
  bool manifest = false;
};

/// What the entry sources of a rewrite share: the second reading of the source archive, taken
/// in order as libzip writes the entries, and the first failure.
struct RewriteReading {
  ArchiveReader reader;
  std::int64_t header_index = -1;  ///< the entry the reader stands at
  const std::vector<PlannedEntry>* plan = nullptr;
  std::string manifest_text;
  std::optional<BundleFileFailure> failed;
  const std::function<bool()>* stopped = nullptr;
  /// The working copy being written, whose libzip file is held once it exists.
  TempZipFile* destination = nullptr;
};

BundleFileFailure stopped_failure() { return failure(Kind::Local, "interrupted"); }

struct EntrySource {
  RewriteReading* reading = nullptr;
  std::size_t index = 0;
  std::string data;
  std::size_t offset = 0;
  zip_error_t error{};
};

zip_int64_t entry_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<EntrySource*>(state);
  RewriteReading& r = *s->reading;
  const PlannedEntry& planned = (*r.plan)[s->index];
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // libzip has made its file beside the copy before it reads the first entry.
      if (r.destination != nullptr) {
        r.destination->hold_rewrite_in_progress();
        r.destination = nullptr;
      }
      s->offset = 0;
      s->data.clear();
      if (planned.manifest) {
        s->data = r.manifest_text;
      }
      // Headers are taken in order; libzip writes the entries in the same order.
      archive_entry* entry = nullptr;
      while (r.header_index < static_cast<std::int64_t>(s->index)) {
        if (archive_read_next_header(r.reader.get(), &entry) != ARCHIVE_OK) {
          r.failed = failure(Kind::Invalid, archive_error(r.reader.get()));
          zip_error_set(&s->error, ZIP_ER_READ, 0);
          return -1;
        }
        ++r.header_index;
      }
      if (!planned.manifest) {
        auto content = read_entry(r.reader.get(), kBundleEntryBytesLimit);
        if (!content || content->size() != planned.size) {
          r.failed =
              failure(Kind::Local, content ? "bundle entry changed while copying: " + planned.name
                                           : content.error());
          zip_error_set(&s->error, ZIP_ER_READ, 0);
          return -1;
        }
        s->data = std::move(*content);
      }
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // libzip compresses what it reads here piece by piece: a stop ends the writing.
      if (r.stopped != nullptr && *r.stopped && (*r.stopped)()) {
        r.failed = stopped_failure();
        zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      const std::size_t n = std::min<std::size_t>(len, s->data.size() - s->offset);
      std::memcpy(data, s->data.data() + s->offset, n);
      s->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      s->data.clear();
      s->data.shrink_to_fit();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = planned.manifest ? r.manifest_text.size() : planned.size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_INVAL, 0);
      return -1;
  }
}

/// The 1980-01-01 00:00:00 date, deflate at the default level, no permission bits.
bool set_entry_form(zip_t* zip, zip_int64_t index, bool compress) {
  const auto i = static_cast<zip_uint64_t>(index);
  return (!compress || zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, 0) == 0) &&
         zip_file_set_dostime(zip, i, 0x0000, 0x0021, 0) == 0 &&
         zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_DOS, 0) == 0;
}

}  // namespace

namespace {

constexpr std::string_view kCopyPrefix = ".tmp";
/// How long the bundle's copy waits for its input's next bytes before it looks for a stop.
constexpr int kCopyStopCheckMs = 100;
constexpr std::string_view kCopyEnd = ".zip";

/// The number of letters or digits libzip adds after the name of an archive it rewrites.
constexpr std::size_t kLibzipRandom = 6;

/// The copy's name that the temporary file libzip writes beside a copy carries (the copy's name
/// + "." + six letters or digits); none for another name.
std::optional<std::string> rewritten_copy(std::string_view name) {
  if (name.size() <= kLibzipRandom + 1 || name[name.size() - kLibzipRandom - 1] != '.' ||
      !std::all_of(name.end() - kLibzipRandom, name.end(), base::is_ascii_alnum)) {
    return std::nullopt;
  }
  name.remove_suffix(kLibzipRandom + 1);
  if (!platform::swept_temp_file_writer(name, kCopyPrefix, kCopyEnd)) return std::nullopt;
  return std::string(name);
}

/// The writer's pid in a working copy's name (".tmp" + six letters or digits + "." + the pid
/// + ".zip"), or in the name of the temporary file libzip writes beside a copy it rewrites;
/// none for another name.
std::optional<pid_t> copy_writer(std::string_view name) {
  const std::optional<std::string> copy = rewritten_copy(name);
  return platform::swept_temp_file_writer(copy ? std::string_view(*copy) : name, kCopyPrefix,
                                          kCopyEnd);
}

/// Names of the folder `dir` (open) that libzip writes beside the copy `copy`.
std::vector<std::string> rewrites_of(const fs::path& dir, const std::string& copy) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (rewritten_copy(name) == copy) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

TempZipFile::TempZipFile(fs::path path, platform::File held) : path_(std::move(path)) {
  held_.push_back(std::move(held));
}

BundleFileResult<TempZipFile> TempZipFile::create() {
  const fs::path dir = platform::temp_folder();
  // Copies that ended imports left here go first, with libzip's files beside them: a bundle may
  // be gigabytes.
  platform::remove_dead_writers_entries(dir, copy_writer, rewritten_copy);
  const std::string end = "." + platform::writer_pid_text() + std::string(kCopyEnd);
  auto file = platform::create_temp_file(dir, kCopyPrefix, end);
  if (!file) {
    return fail(failure(Kind::Local, "failed to create a working copy of the bundle in " +
                                         dir.string() + ": " + file.error().message()));
  }
  return TempZipFile(std::move(file->path), std::move(file->file));
}

void TempZipFile::hold_rewrite_in_progress() {
  const fs::path dir = path_.parent_path();
  platform::File parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd() < 0) return;
  for (const std::string& name : rewrites_of(dir, path_.filename().string())) {
    platform::File file = platform::hold_file_at(parent.fd(), name.c_str());
    if (file.fd() >= 0) held_.push_back(std::move(file));
  }
}

void TempZipFile::hold_replaced() {
  platform::File file = platform::hold_file_at(AT_FDCWD, path_.c_str());
  if (file.fd() >= 0) held_.push_back(std::move(file));
}

TempZipFile::~TempZipFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

BundleFileResult<ArchiveReader> open_bundle_zip(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(failure(Kind::Unreadable, errno_text(errno)));
  ::close(fd);
  ArchiveReader a(archive_read_new());
  if (!a) return fail(failure(Kind::Local, "out of memory"));
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(failure(Kind::Invalid, std::string(kInvalidZip) + archive_error(a.get())));
  }
  return a;
}

namespace {

/// Copies at most 2 GiB + 1 bytes of `path` into `copy`; ends early, as a local failure, once
/// `stopped` holds.
BundleFileResult<void> copy_bundle_file(const fs::path& path, const TempZipFile& copy,
                                        const std::function<bool()>& stopped) {
  platform::File in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd() < 0) return fail(failure(Kind::Unreadable, errno_text(errno)));
  platform::File out{::open(copy.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)};
  if (out.fd() < 0) return fail(failure(Kind::Local, errno_text(errno)));
  std::uint64_t copied = 0;
  std::vector<char> buffer(1 << 20);
  while (copied <= kBundleFileLimit) {
    // A pipe or a device may hold its next bytes back for good: the wait for them is cut into
    // short ones, so that a stop ends the copy while its writer is silent.
    pollfd ready{in.fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kCopyStopCheckMs);
    if (polled < 0 && errno != EINTR) return fail(failure(Kind::Local, errno_text(errno)));
    if (base::stop_asked(stopped)) return fail(failure(Kind::Local, "interrupted"));
    if (polled <= 0) continue;
    const std::uint64_t want =
        std::min<std::uint64_t>(buffer.size(), kBundleFileLimit + 1 - copied);
    const ssize_t n = ::read(in.fd(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failure(Kind::Local, errno_text(errno)));
    }
    if (n == 0) break;
    // A stopped command copies no further; its caller sees the stop.
    if (base::stop_asked(stopped)) return fail(failure(Kind::Local, "interrupted"));
    if (const std::error_code ec =
            base::write_all(out.fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        ec) {
      return fail(failure(Kind::Storage, platform::write_failure_text(
                                             copy.path(), copy.path().parent_path(), ec.value())));
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied > kBundleFileLimit)
    return fail(failure(Kind::Invalid, "bundle file exceeds size limit"));
  return {};
}

/// The text of the archive's "manifest.json", every entry name checked to stand once.
BundleFileResult<std::string> read_manifest_text(const fs::path& path) {
  auto reader = open_bundle_zip(path);
  if (!reader) return fail(std::move(reader.error()));
  archive* a = reader->get();
  std::optional<std::string> manifest;
  std::set<std::string> names;
  auto walked = sdk::walk_bundle_zip(
      a,
      [&](archive_entry* entry, std::size_t) -> BundleFileResult<void> {
        // Every name once: a second entry of a name would be read by one reader and written by
        // another (the preview would show one owner and the import install another).
        std::string name = entry_name(entry);
        if (!names.insert(name).second)
          return fail(failure(Kind::Invalid, "duplicate zip entry: " + name));
        if (name != "manifest.json") return {};
        auto content = read_entry(a, kBundleEntryBytesLimit);
        if (!content) return fail(failure(Kind::Invalid, content.error()));
        if (content->size() > kBundleEntryBytesLimit) {
          return fail(failure(Kind::Invalid, "bundle entry too large: manifest.json"));
        }
        manifest = std::move(*content);
        return {};
      },
      walk_fault(a, kInvalidZip));
  if (!walked) return fail(std::move(walked.error()));
  if (!manifest)
    return fail(failure(Kind::Invalid, "missing manifest: manifest.json is not in the archive"));
  return std::move(*manifest);
}

}  // namespace

BundleFileResult<BundleSummary> read_bundle_summary(const fs::path& path,
                                                    const std::function<bool()>& stopped) {
  auto copy = TempZipFile::create();
  if (!copy) return fail(std::move(copy.error()));
  if (auto copied = copy_bundle_file(path, *copy, stopped); !copied)
    return fail(std::move(copied.error()));
  auto manifest = read_manifest_text(copy->path());
  if (!manifest) return fail(std::move(manifest.error()));
  auto parsed = base::json::parse(*manifest);
  if (!parsed) return fail(failure(Kind::Invalid, "bad manifest: " + parsed.error().text()));

  BundleSummary summary{{}, std::nullopt, std::move(*copy)};
  if (parsed->is_object()) {
    const base::json::Object& top = parsed->as_object();
    if (const auto* owner = top.find("owner"); owner != nullptr && owner->is_object()) {
      const auto* id = owner->as_object().find("sdkUserId");
      if (id != nullptr && id->is_string()) summary.owner_sdk_user_id = id->as_string();
    }
    if (const auto* version = top.find("manifestVersion");
        version != nullptr && version->is_number()) {
      const auto v = version->as_number().as_u64();
      if (version->as_number().form() == base::json::Number::Form::Unsigned && v &&
          *v <= 0xFFFFFFFFull) {
        summary.manifest_version = static_cast<std::uint32_t>(*v);
      }
    }
  }
  return summary;
}

BundleFileResult<std::map<std::string, std::set<std::string>>> list_bundle_tactile_models(
    const fs::path& path) {
  auto reader = open_bundle_zip(path);
  if (!reader) return fail(std::move(reader.error()));
  std::map<std::string, std::set<std::string>> models;
  auto walked = sdk::walk_bundle_zip(
      reader->get(),
      [&](archive_entry* entry, std::size_t) -> BundleFileResult<void> {
        const std::string name = entry_name(entry);
        std::vector<std::string_view> parts;
        std::string_view rest = name;
        while (true) {
          const auto slash = rest.find('/');
          parts.push_back(rest.substr(0, slash));
          if (slash == std::string_view::npos) break;
          rest.remove_prefix(slash + 1);
        }
        if (parts.size() != 4 || parts[0] != "devices" || parts[1].empty() || parts[2] != "tactile")
          return {};
        if (parts[3] != "contact.safetensors" && parts[3] != "contact.npz" &&
            parts[3] != "contact.json")
          return {};
        models[std::string(parts[1])].insert(std::string(parts[3]));
        return {};
      },
      walk_fault(reader->get(), kInvalidZip));
  if (!walked) return fail(std::move(walked.error()));
  return models;
}

namespace {

/// What the first reading of a rewrite finds: every entry in order, the manifest rewritten.
struct RewritePlan {
  std::vector<PlannedEntry> entries;
  std::string manifest_text;
};

/// The first reading of a rewrite: every entry inflated once (one at a time) to check the
/// limits, the manifest rewritten. A stop is looked for before each header.
BundleFileResult<RewritePlan> plan_rewrite(const fs::path& source, const std::string& sdk_user_id,
                                           const std::string& display_name,
                                           const std::function<bool()>& stopped) {
  auto reader = open_bundle_zip(source);
  if (!reader) return fail(std::move(reader.error()));
  archive* a = reader->get();
  RewritePlan plan;
  std::set<std::string> names;
  std::uint64_t total = 0;
  auto plan_entry = [&](archive_entry* entry) -> BundleFileResult<void> {
    PlannedEntry planned;
    planned.name = entry_name(entry);
    if (!names.insert(planned.name).second) {
      return fail(failure(Kind::Invalid, "duplicate zip entry: " + planned.name));
    }
    if (is_directory(entry, planned.name)) {
      planned.directory = true;
      plan.entries.push_back(std::move(planned));
      return {};
    }
    auto content = read_entry(a, kBundleEntryBytesLimit);
    if (!content) return fail(failure(Kind::Local, content.error()));
    if (content->size() > kBundleEntryBytesLimit) {
      return fail(failure(Kind::Invalid, "bundle entry too large: " + planned.name));
    }
    total += content->size();
    if (total > kBundleTotalBytesLimit) {
      return fail(failure(Kind::Invalid, "bundle uncompressed size exceeds limit"));
    }
    planned.size = content->size();
    if (planned.name == "manifest.json") {
      auto text = rewritten_manifest(*content, sdk_user_id, display_name);
      if (!text) return fail(std::move(text.error()));
      plan.manifest_text = std::move(*text);
      planned.manifest = true;
    }
    plan.entries.push_back(std::move(planned));
    return {};
  };
  if (base::stop_asked(stopped)) return fail(stopped_failure());
  auto walked = sdk::walk_bundle_zip(
      a,
      [&](archive_entry* entry, std::size_t) -> BundleFileResult<void> {
        if (auto planned = plan_entry(entry); !planned) return planned;
        if (base::stop_asked(stopped)) return fail(stopped_failure());
        return {};
      },
      walk_fault(a, ""));
  if (!walked) return fail(std::move(walked.error()));
  return plan;
}

/// Writes `destination` from the second reading of `source`: libzip takes each entry's bytes
/// from the source while it writes them.
BundleFileResult<void> write_rewrite(const fs::path& source, const fs::path& destination,
                                     RewritePlan plan, const std::function<bool()>& stopped,
                                     TempZipFile* held) {
  auto second = open_bundle_zip(source);
  if (!second) return fail(std::move(second.error()));
  RewriteReading reading{std::move(*second), -1,       &plan.entries, std::move(plan.manifest_text),
                         std::nullopt,       &stopped, held};
  int code = 0;
  zip_t* zip = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(failure(Kind::Local, text));
  }
  auto abandon = [&](std::string text) {
    // A full file system is the folder's fault, named as such (libzip writes beside the file).
    zip_error_t* error = zip_get_error(zip);
    const int code = zip_error_code_system(error);
    Kind kind = Kind::Local;
    if (zip_error_system_type(error) == ZIP_ET_SYS && (code == ENOSPC || code == EDQUOT)) {
      text = platform::write_failure_text(destination, destination.parent_path(), code);
      kind = Kind::Storage;
    }
    zip_discard(zip);
    return fail(failure(kind, std::move(text)));
  };
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& planned = plan.entries[i];
    zip_int64_t index = -1;
    if (planned.directory) {
      index = zip_dir_add(zip, planned.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      auto* state = new EntrySource{&reading, i, {}, 0, {}};
      zip_error_init(&state->error);
      zip_source_t* src = zip_source_function(zip, entry_source, state);
      if (src == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        return abandon(zip_strerror(zip));
      }
      index = zip_file_add(zip, planned.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0 || !set_entry_form(zip, index, !planned.directory))
      return abandon(zip_strerror(zip));
  }
  if (zip_close(zip) != 0) {
    if (reading.failed) {
      zip_discard(zip);
      return fail(std::move(*reading.failed));
    }
    return abandon(zip_strerror(zip));
  }
  // The copy's name now leads to the file libzip wrote: held from here on, also when libzip
  // made that file only after it opened the first entry.
  if (held != nullptr) held->hold_replaced();
  return {};
}

}  // namespace

BundleFileResult<void> rewrite_bundle_owner(const fs::path& source, const fs::path& destination,
                                            const std::string& sdk_user_id,
                                            const std::string& display_name,
                                            const std::function<bool()>& stopped) {
  auto plan = plan_rewrite(source, sdk_user_id, display_name, stopped);
  if (!plan) return fail(std::move(plan.error()));
  return write_rewrite(source, destination, std::move(*plan), stopped, nullptr);
}

BundleFileResult<void> rewrite_bundle_owner(const fs::path& source, TempZipFile& destination,
                                            const std::string& sdk_user_id,
                                            const std::string& display_name,
                                            const std::function<bool()>& stopped) {
  auto plan = plan_rewrite(source, sdk_user_id, display_name, stopped);
  if (!plan) return fail(std::move(plan.error()));
  return write_rewrite(source, destination.path(), std::move(*plan), stopped, &destination);
}

}  // namespace ovix::cli::user
