/*
 * Checks, encodes, stores, loads and lists training bags. A write goes from encode_bag through a
 * temporary file and a flush to a rename, while a read goes from inspecting the path through a
 * bounded read to decode_bag, which ends in validate_bag. A bag returned by read_bag therefore
 * meets the whole contract, whereas write_bag does not itself call validate_bag. Failed system
 * calls and refused content come back as CalibratorError values, and no state is kept between
 * calls.
 */
#include "tactile_calibrator/bag.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/file.hpp"
#include "tactile_calibrator/contract.hpp"

namespace ovix::tactile {
namespace {

namespace fs = std::filesystem;

CalibratorError invalid(std::string text) { return CalibratorError::invalid_bag(std::move(text)); }

CalibratorError io_ctx(std::string context, int errno_value) {
  return CalibratorError::io_ctx(std::move(context), IoError::from_errno(errno_value));
}

}  // namespace

// Lengths are compared before any element is looked at, so the later loops run over lists that
// agree with the frame count. For 3 frames that means 3 times, 60 positions and 2232 pressures. A
// bag with zero frames and empty lists passes.
Result<void, CalibratorError> validate_bag(const TrainingBag& bag) {
  if (bag.schema != core::kTactileBagSchema) {
    return fail(invalid(fmt::format("bag schema {} != {}", bag.schema, core::kTactileBagSchema)));
  }
  if (bag.rows != kTactileRows || bag.cols != kTactileCols) {
    return fail(invalid(
        fmt::format("bag tactile dims {}x{} != expected {}x{}; re-record with current firmware/SDK",
                    bag.rows, bag.cols, kTactileRows, kTactileCols)));
  }
  // Held in 64 bits, so that the products with the joint and pixel counts cannot wrap for a 32-bit
  // frame count.
  const std::uint64_t frames = bag.frames;
  if (bag.t.size() != frames) {
    return fail(invalid(fmt::format("t len {} != frames {}", bag.t.size(), frames)));
  }
  if (bag.qpos.size() != frames * kJoints) {
    return fail(invalid(
        fmt::format("qpos len {} != frames*{} = {}", bag.qpos.size(), kJoints, frames * kJoints)));
  }
  if (bag.pressure.size() != frames * kTactilePixels) {
    return fail(invalid(fmt::format("pressure len {} != frames*{} = {}", bag.pressure.size(),
                                    kTactilePixels, frames * kTactilePixels)));
  }
  // Must precede the order check: the times 0, 1, infinity are strictly increasing, and a single
  // NaN would have no neighbour to be compared with.
  if (!std::all_of(bag.t.begin(), bag.t.end(), [](double v) { return std::isfinite(v); })) {
    return fail(invalid("timestamp contains NaN or infinity"));
  }
  // Starting at 1 keeps the look back in range; with zero or one frame nothing is compared.
  for (std::size_t i = 1; i < bag.t.size(); ++i) {
    if (!(bag.t[i] > bag.t[i - 1])) {
      return fail(invalid("timestamps must be strictly increasing (no duplicates or reversal)"));
    }
  }
  if (!std::all_of(bag.qpos.begin(), bag.qpos.end(), [](double v) { return std::isfinite(v); })) {
    return fail(invalid("qpos contains NaN or infinity"));
  }
  // Tests for infinity of either sign instead of using isfinite, which would refuse NaN as well.
  if (std::any_of(bag.pressure.begin(), bag.pressure.end(),
                  [](float v) { return std::isinf(v); })) {
    return fail(invalid("pressure contains infinity"));
  }
  return {};
}

std::vector<std::uint8_t> encode_bag(const TrainingBag& bag) {
  return core::encode_tactile_bag(bag);
}

Result<TrainingBag, CalibratorError> decode_bag(std::span<const std::uint8_t> bytes) {
  auto bag = core::decode_tactile_bag(bytes);
  if (!bag) {
    return fail(invalid(fmt::format("bag postcard decode: {}", core::to_string(bag.error()))));
  }
  // Decoding only shows that the bytes have the right layout; the dimensions and lengths they
  // claim are checked here.
  if (auto v = validate_bag(*bag); !v) return fail(std::move(v.error()));
  // The result is not a plain local name, so without the move the lists would be copied.
  return std::move(*bag);
}

Result<void, CalibratorError> write_bag(const TrainingBag& bag, const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare name such as x.bag has an empty parent, and there is no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return fail(CalibratorError::io_ctx(fmt::format("create_dir_all {}", parent.string()),
                                          IoError::from_code(ec)));
    }
  }
  // The extension is taken as "bag" when the target has none.
  std::string extension = path.extension().string();
  if (extension.empty()) extension = ".bag";
  fs::path temp = path;
  // The leading dot is cut off because replace_extension adds one itself. The temporary file stays
  // in the target's directory, since a rename cannot cross file systems.
  temp.replace_extension(extension.substr(1) + ".tmp");

  const std::vector<std::uint8_t> bytes = encode_bag(bag);
  int fd;
  do {
    // The temporary name is the same for each write to a target, so a leftover from a failed write
    // is truncated and used again.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_ctx(fmt::format("write {}", temp.string()), errno));
  platform::File file(fd);
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::error_code ec = file.write_all(view);
  // Flushed before the rename, so that a crash never leaves an empty bag under the real name.
  if (!ec) ec = file.sync();
  // Only the rename below touches the target, so after a failure here it still has its former
  // content.
  if (ec) {
    return fail(
        CalibratorError::io_ctx(fmt::format("write {}", temp.string()), IoError::from_code(ec)));
  }
  file.close();
  // Replaces an existing target in one step: a reader opens either the old bag or the complete new
  // one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(io_ctx(fmt::format("rename to {}", path.string()), errno));
  }
  return {};
}

Result<TrainingBag, CalibratorError> read_bag(const fs::path& path) {
  const std::string shown = path.string();
  struct stat link_st {};
  // lstat describes a link itself, not what it points to, so a link fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &link_st) != 0) return fail(io_ctx("inspect " + shown, errno));
  const auto not_regular = [&] {
    return invalid(fmt::format(
        "bag path {} must be a regular file (symlinks and special files are rejected)", shown));
  };
  if (!S_ISREG(link_st.st_mode)) return fail(not_regular());
  const auto too_large = [&] {
    return invalid(fmt::format("bag path {} exceeds {}-byte limit", shown, kBagFileLimit));
  };
  if (static_cast<std::uint64_t>(link_st.st_size) > kBagFileLimit) return fail(too_large());

  int fd;
  do {
    // Covers a path that changed since lstat: a link now fails with ELOOP, and O_NONBLOCK keeps
    // the open from waiting on a FIFO without a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return fail(not_regular());
    return fail(io_ctx("read " + shown, errno));
  }
  platform::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_ctx("read " + shown, errno));
  // Device and inode together identify a file; a difference means that the path came to name
  // another file between the two calls.
  if (!S_ISREG(st.st_mode) || st.st_dev != link_st.st_dev || st.st_ino != link_st.st_ino) {
    return fail(not_regular());
  }
  if (static_cast<std::uint64_t>(st.st_size) > kBagFileLimit) return fail(too_large());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // At most one byte more than the limit: a file that grows while it is read is refused.
  const std::uint64_t cap = kBagFileLimit + 1;
  while (got < cap) {
    // A full buffer must grow before the next read, because a read of zero bytes looks like the
    // end of the file. A 100-byte file fills the buffer, grows it to 65636, then reads 0 and
    // stops.
    if (got == bytes.size())
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, got + 65536)));
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_ctx("read " + shown, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kBagFileLimit) return fail(too_large());
  // Cuts off the unused tail, which would otherwise reach the decoder as data.
  bytes.resize(got);
  return decode_bag(bytes);
}

Result<std::vector<fs::path>, CalibratorError> list_bags(const fs::path& directory) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    return fail(invalid(fmt::format("not a directory: {}", directory.string())));
  }
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return fail(io_ctx(fmt::format("read_dir {}", directory.string()), errno));
  struct Entry {
    fs::path path;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      // Saved first, as closedir may overwrite errno.
      const int e = errno;
      ::closedir(dir);
      if (e != 0) return fail(CalibratorError::io(IoError::from_errno(e)));
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = directory / name;
    // The comparison is case-sensitive and looks at the last extension only: a.BAG and c.bag.tmp
    // are skipped. The kind of entry is not checked, so a directory named x.bag is listed.
    if (path.extension() != ".bag" || path.stem().empty()) continue;
    struct stat st {};
    // An entry that vanishes after readdir named it fails the whole listing.
    if (::lstat(path.c_str(), &st) != 0) {
      const int e = errno;
      ::closedir(dir);
      return fail(CalibratorError::io(IoError::from_errno(e)));
    }
    entries.push_back({path, st.st_mtim});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Nanoseconds count only within the same second: 10 s + 900 ns sorts before 11 s + 100 ns.
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec
                                            : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.path));
  return out;
}

}  // namespace ovix::tactile
