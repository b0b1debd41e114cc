/*
 * Makes Linux namespaces in which the caller is root, by two routes. One changes the calling
 * process itself: it unshares, then writes its id maps under /proc/self when it was not root
 * already. The other builds options for the `unshare` program and learns by a trial run whether
 * they work. On both routes an empty string means success.
 */
#include "support/user_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace ovix::test {
namespace {

/// Writes `text` to the process file `path` in one write, as the kernel wants its maps.
bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure and is not continued.
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

}  // namespace

std::string map_to_root(uid_t uid, gid_t gid) {
  // An id map line holds the inside id, the outside id and a count, so uid 1000 gives "0 1000 1".
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string("cannot map this user to root of its user namespace: ") +
           std::strerror(errno);
  }
  return "";
}

std::string enter_namespaces_as_root(int flags) {
  if (runs_as_root()) {
    if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
    return "";
  }
  // Read before unsharing: until the maps are written, the new namespace reports the overflow ids
  // instead.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // With all flags in one call the kernel makes the user namespace first, and it owns the others.
  if (::unshare(CLONE_NEWUSER | flags) != 0) {
    return std::string(
               "needs root, or a user namespace of its own (which this kernel refuses this "
               "user): unshare: ") +
           std::strerror(errno);
  }
  return map_to_root(uid, gid);
}

std::vector<std::string> unshare_as_root(std::vector<std::string> options) {
  if (!runs_as_root()) options.insert(options.begin(), "--map-root-user");
  return options;
}

std::string unshare_as_root_refused(const std::vector<std::string>& options) {
  static std::mutex mutex;
  static std::map<std::vector<std::string>, std::string> tried;
  // Held through the trial run, so a second caller with the same options waits for the stored
  // answer.
  const std::lock_guard lock(mutex);
  const std::vector<std::string> all = unshare_as_root(options);
  if (const auto it = tried.find(all); it != tried.end()) return it->second;
  std::vector<std::string> args = all;
  args.insert(args.end(), {"--", "/bin/true"});
  const RunResult probe = run_program("/usr/bin/unshare", args);
  std::string why;
  if (probe.exit_code != 0) {
    why = "cannot run unshare";
    for (const std::string& a : all) why += " " + a;
    why += runs_as_root() ? " here: "
                          : " (needs root, or a user namespace the kernel lets this "
                            "user make): ";
    why += probe.err.empty() ? "exit " + std::to_string(probe.exit_code) : probe.err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
  }
  return tried.emplace(all, why).first->second;
}

}  // namespace ovix::test
