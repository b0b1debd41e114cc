/*
 * Turns a published release asset into the installed program in three steps that are meant to run
 * in order: fetch and hash the archive, unpack its one program, then test that program and rename
 * it into place. The two temporaries travel between the steps as OwnedFile values, so an early
 * return deletes them just by leaving scope. Failures come back as Result values whose low-level
 * cause is wrapped in a context naming the step. Where a wait can be stopped, the stop is looked
 * at before the ordinary error, so the user sees an interruption and not a broken download or a
 * timeout.
 */
#include "commands/update/self_update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "base/semver.hpp"
#include "base/sha256.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "cli/download/download.hpp"
#include "cli/target.hpp"
#include "commands/update/child_run.hpp"
#include "commands/update/release_archive.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::cli::update {
namespace {

// The cause is the inner link and the context goes around it, so the full text reads "context:
// cause".
CommandFailure with_cause(std::string cause, std::string context) {
  return CommandFailure(std::move(cause)).context(std::move(context));
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The archive is only read, so it is discarded and not closed: zip_discard frees the handle
// without trying to write anything back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// A rename is an edit of the folder, so making it survive a power loss takes an fsync of the
// folder itself, not of the file. O_DIRECTORY makes the open fail on anything that is not a
// folder.
Result<void, std::string> sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  const int r = ::fsync(fd);
  // Saved before close, which may overwrite errno with its own result.
  const int e = errno;
  ::close(fd);
  if (r != 0) return fail(errno_text(e));
  return {};
}

// Reads the file back from disk, so the digest covers what was really stored and not what passed
// through memory during the download.
Result<std::string, CommandFailure> hash_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(with_cause(errno_text(errno), "cannot reopen " + path.string()));
  base::Sha256 hash;
  std::array<char, 65536> buffer{};
  while (true) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n > 0) hash.update(std::string_view(buffer.data(), n));
    // A short read means either the end or an error; ferror below tells them apart. A file of
    // 200003 bytes takes three full reads of 65536 and a last one of 3395, while one of exactly
    // 65536 bytes needs a second read that returns 0.
    if (n < buffer.size()) break;
  }
  // Must be asked before fclose, after which the stream may no longer be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return fail(CommandFailure(std::string("failed to hash downloaded file")));
  const auto digest = hash.finish();
  return base::hex_lower(digest);
}

Result<std::filesystem::path, CommandFailure> executable_dir() {
  auto exe = current_executable();
  if (!exe) return fail(std::move(exe.error()));
  if (!exe->has_parent_path() || exe->parent_path().empty()) {
    return fail(CommandFailure(std::string("cannot locate executable directory")));
  }
  return exe->parent_path();
}

}  // namespace

// The old path and hold move into a local that dies at the end of the block, which deletes the
// file this object owned before. Without it, assigning over a live object would leave that file on
// disk. The self check keeps an object from deleting its own file.
OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    OwnedFile gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    held_ = std::move(other.held_);
  }
  return *this;
}

// If no hold can be taken, held_ stays as it was and the file is still removed by path in the
// destructor.
void OwnedFile::hold() {
  if (platform::File file = platform::hold_file_at(AT_FDCWD, path_.c_str()); file.fd() >= 0)
    held_ = std::move(file);
}

// An empty path marks an object that owns nothing: default built, moved from or released. The
// error code overload keeps a failed removal from throwing out of a destructor. The body runs
// before held_ is destroyed, so the name is gone before the hold ends.
OwnedFile::~OwnedFile() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

std::string release_asset_name(std::string_view version) {
  return fmt::format("ovix_{}_x86_64-unknown-linux-gnu.zip", version);
}

Result<core::documents::ReleaseAsset, CommandFailure> find_asset(
    const core::documents::LatestRelease& release, std::string_view name) {
  // Names are compared exactly, case included, and the first match is returned as a copy.
  for (const auto& asset : release.assets) {
    if (asset.name == name) return asset;
  }
  return fail(
      CommandFailure(fmt::format("release {} has no asset named '{}'", release.tag_name, name)));
}

Result<core::documents::ReleaseAsset, CommandFailure> find_release_asset(
    const core::documents::LatestRelease& release) {
  // Every leading "v" is dropped, so the tag "v2026.12.1" looks for
  // "ovix_2026.12.1_x86_64-unknown-linux-gnu.zip". The error text in find_asset still shows the
  // tag as published.
  std::string_view version = release.tag_name;
  while (version.starts_with('v')) version.remove_prefix(1);
  return find_asset(release, release_asset_name(version));
}

// /proc/self/exe is the kernel's link to the running program, so the result does not depend on
// argv[0], PATH or the working folder.
Result<std::filesystem::path, CommandFailure> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail(with_cause(ec.message(), "cannot locate current executable"));
  return path;
}

Result<OwnedFile, CommandFailure> download_verified(const core::documents::ReleaseAsset& asset,
                                                    const std::filesystem::path& dir,
                                                    std::string_view prefix,
                                                    std::string_view suffix,
                                                    const DownloadProgressSink& progress) {
  if (!asset.digest)
    return fail(CommandFailure(std::string("release asset has no SHA-256 digest")));
  if (!asset.digest->starts_with("sha256:")) {
    return fail(CommandFailure("unsupported digest format: " + *asset.digest));
  }
  // 7 is the length of "sha256:". What follows is not checked for length or hex digits here; a
  // malformed value simply fails the comparison at the end.
  const std::string expected = asset.digest->substr(7);

  auto temp = platform::create_swept_temp_file(dir, prefix, suffix);
  if (!temp) {
    return fail(with_cause(
        temp.error().message(),
        fmt::format("cannot write to {} (try re-running the install script or check permissions)",
                    dir.string())));
  }
  // Ownership starts as soon as the file exists, so each return below removes it.
  OwnedFile owned(temp->path);
  const std::string& url = asset.browser_download_url;
  // The shared agent's rules: a stop of the command ends every wait of the request (the
  // connect, the head and each read of the body).
  sdk::net::HttpAgent agent(shared_http_settings());
  auto response = http_get(agent, url);
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  if (!response) return fail(with_cause(response.error().text(), "failed to download " + url));
  // The sink may be an empty function, hence the test before each call.
  if (progress) progress(asset.size, 0);
  platform::File& file = temp->file;
  auto copied = copy_download_body(
      response_reader(*response),
      [&](std::span<const char> bytes) -> Result<void, std::string> {
        if (const auto ec = file.write_all(std::string_view(bytes.data(), bytes.size())))
          return fail(ec.message());
        return {};
      },
      asset.size,
      [&](std::uint64_t n) {
        if (progress) progress(std::nullopt, n);
      });
  // A stopped update ends as interrupted; the partial download goes with `owned`.
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  // As text: the shell shows a classified inner error alone, and this context must stay.
  if (!copied) return fail(with_cause(copied.error().text(), "download from " + url + " failed"));
  // The hold is taken while the writing descriptor is still open. In the other order there would
  // be a moment without a hold, in which another update's sweep could take the file for a
  // leftover.
  owned.hold();
  file.close();

  auto actual = hash_file(owned.path());
  if (!actual) return fail(std::move(actual.error()));
  // Our digest is lowercase hex, while the published one may use capitals.
  if (!base::equals_ignore_ascii_case(expected, *actual)) {
    return fail(CommandFailure(fmt::format(
        "sha256 mismatch: expected {}, got {} (corrupted download, please retry `ovix update`)",
        expected, *actual)));
  }
  return owned;
}

Result<OwnedFile, CommandFailure> download_release_archive(
    const core::documents::ReleaseAsset& asset, const DownloadProgressSink& progress) {
  auto dir = executable_dir();
  if (!dir) return fail(std::move(dir.error()));
  return download_verified(asset, *dir, kArchivePrefix, ".zip", progress);
}

Result<OwnedFile, CommandFailure> extract_release_binary(const std::filesystem::path& archive,
                                                         const std::filesystem::path& dir) {
  // The folder should be the one of the program to replace, because the later rename works only
  // within one filesystem.
  auto temp = platform::create_swept_temp_file(dir, kBinaryPrefix, "");
  if (!temp) {
    return fail(with_cause(
        temp.error().message(),
        fmt::format("cannot write to {} (try re-running the install script or check permissions)",
                    dir.string())));
  }
  OwnedFile owned(temp->path);
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(
      zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied into a string before zip_error_fini
    // frees it.
    std::string cause = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(with_cause(std::move(cause), archive.string() + " is not a valid zip archive"));
  }
  // Shared by the two callbacks: the writer stores its error here and returns false to stop the
  // unpacking, and the other one turns it into text.
  std::error_code write_ec;
  const auto failure = unpack_release_archive(
      zip.get(),
      [&](std::string_view bytes) {
        write_ec = temp->file.write_all(bytes);
        return !write_ec;
      },
      [&] { return write_ec.message(); });
  if (failure) {
    if (failure->cause) return fail(with_cause(*failure->cause, failure->message));
    return fail(CommandFailure(failure->message));
  }
  // Set on the descriptor, so the mode is exactly 0755 whatever the umask is.
  if (::fchmod(temp->file.fd(), 0755) != 0) {
    return fail(with_cause(errno_text(errno), "failed to extract release binary"));
  }
  // The bytes must reach the disk before the rename; otherwise a crash could leave the program's
  // name on an incomplete file.
  if (const auto ec = temp->file.sync())
    return fail(with_cause(ec.message(), "failed to extract release binary"));
  // Held through a descriptor that only reads: the program is run once before it is installed.
  owned.hold();
  // Linux refuses to execute a file that is open for writing (ETXTBSY), so this descriptor has to
  // be gone before the version check.
  temp->file.close();
  return owned;
}

Result<std::optional<std::string>, CommandFailure> reported_version(std::string_view output) {
  const std::string text = base::decode_utf8_lossy(output);
  std::optional<base::SemVer> found;
  std::optional<std::string> found_text;
  // A view into text, which therefore has to outlive the loop.
  std::string_view rest = text;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!rest.empty()) {
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !blank(rest[n])) ++n;
    std::string_view piece = rest.substr(0, n);
    rest.remove_prefix(n);
    // Happens when the output ends in blanks: skipping them leaves nothing to read.
    if (piece.empty()) continue;
    if (piece.starts_with('v')) piece.remove_prefix(1);
    const auto version = base::parse_semver(piece);
    if (!version) continue;
    // The first version is kept and later ones must equal it. "ovix v2026.12.1" yields
    // "2026.12.1", since "ovix" does not parse and is skipped.
    if (!found) {
      found = version;
      found_text = std::string(piece);
    } else if (base::compare_semver(*found, *version) != std::strong_ordering::equal) {
      return fail(CommandFailure(std::string("downloaded binary reports ambiguous versions")));
    }
  }
  return found_text;
}

// Takes the binary by value, so any refusal deletes it on return.
Result<void, CommandFailure> verify_and_replace_executable(OwnedFile binary,
                                                           std::string_view expected,
                                                           const std::filesystem::path& target,
                                                           std::chrono::milliseconds limit) {
  ChildSpec spec;
  spec.program = binary.path().string();
  spec.args = {"--version"};
  spec.env = environment_without({"GH_TOKEN", "GITHUB_TOKEN"});
  spec.capture_stdout = true;
  auto run = run_child(spec, ChildClock::now() + limit, std::chrono::seconds(1));
  if (!run) return fail(with_cause(run.error(), "failed to run downloaded binary"));
  // Tested before the missing status, which would otherwise be reported as a timeout.
  if (run->stopped) return fail(CommandFailure(interrupted_connect_error()));
  if (!run->status) {
    return fail(CommandFailure(
        fmt::format("downloaded binary did not answer --version within {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  // WEXITSTATUS has a meaning only after a normal exit, so a death by signal is ruled out first.
  if (!WIFEXITED(*run->status) || WEXITSTATUS(*run->status) != 0) {
    return fail(CommandFailure(
        std::string("downloaded binary failed --version check (corrupted or wrong platform)")));
  }
  auto found = reported_version(run->out);
  if (!found) return fail(std::move(found.error()));
  std::string_view wanted = expected;
  if (wanted.starts_with('v')) wanted.remove_prefix(1);
  const auto wanted_version = base::parse_semver(wanted);
  if (!wanted_version) {
    return fail(with_cause(fmt::format("'{}' is not a semantic version", wanted),
                           "invalid expected release version"));
  }
  // The inner parse cannot come back empty, because reported_version returns only text that it has
  // parsed itself. The test of *found must stay first, as it guards that dereference.
  if (!*found || base::compare_semver(*base::parse_semver(**found), *wanted_version) !=
                     std::strong_ordering::equal) {
    return fail(CommandFailure(fmt::format("downloaded binary reports version '{}', expected '{}'",
                                           found->value_or("unavailable"), expected)));
  }
  // The rename is the update's change: a stop before it leaves the program as it was; once it
  // has begun the program is replaced and the update is reported.
  if (!begin_change()) return fail(CommandFailure(interrupted_connect_error()));
  if (std::rename(binary.path().c_str(), target.c_str()) != 0) {
    return fail(with_cause(errno_text(errno), "failed to replace current executable"));
  }
  // The temporary name went away with the rename, so the destructor has nothing left to remove.
  // After a failed rename this line is not reached and the file is deleted.
  binary.release();
  (void)sync_folder(target.parent_path());
  // A folder sync that fails does not fail the update, since the new program is already in place.
  return {};
}

}  // namespace ovix::cli::update
