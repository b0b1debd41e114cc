#include "support/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "support/user_namespace.hpp"

namespace ovix::test {
namespace {

std::string with_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

/// Covers /run with a tmpfs of this mount namespace in which every entry of the old /run is
/// bound back (symbolic links copied), but netns is a new empty folder: `ip netns` can keep its
/// namespaces there while every other program still finds what /run held. Returns why not, or "".
std::string own_run_folder() {
  const int old = ::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old < 0) return with_errno("cannot open /run");
  // The covered folder stays reachable through the descriptor's magic link.
  const std::string old_path = "/proc/self/fd/" + std::to_string(old);
  std::string error;
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    error = with_errno("cannot mount a tmpfs on /run");
  }
  DIR* dir = error.empty() ? ::opendir(old_path.c_str()) : nullptr;
  if (error.empty() && dir == nullptr) error = with_errno("cannot list /run");
  while (dir != nullptr && error.empty()) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "netns") continue;
    const std::string from = old_path + "/" + name;
    const std::string to = "/run/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      error = with_errno("cannot inspect /run/" + name);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0 ||
          ::symlink(target.substr(0, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0)
        error = with_errno("cannot copy the link /run/" + name);
    } else {
      const bool made =
          S_ISDIR(st.st_mode)
              ? ::mkdir(to.c_str(), 0755) == 0
              : ::close(::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
      if (!made || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        error = with_errno("cannot bind /run/" + name + " back");
    }
  }
  if (dir != nullptr) ::closedir(dir);
  ::close(old);
  if (error.empty() && ::mkdir("/run/netns", 0755) != 0)
    error = with_errno("cannot make /run/netns");
  return error;
}

/// Sets the loopback interface of this process's network namespace up.
std::string loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return with_errno("cannot open a socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = with_errno("cannot read the flags of lo");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = with_errno("cannot set lo up");
  }
  ::close(fd);
  return error;
}

/// Set once this process has left the machine's user namespace for one of its own.
bool g_entered = false;

std::string enter_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    if (errno == EINVAL) {
      return "cannot enter a user namespace to create network namespaces: this process runs "
             "other threads already (run the test on its own, as ctest does)";
    }
    return with_errno(
        "needs root, or a user namespace of its own (which this kernel refuses this user), to "
        "create network namespaces: unshare");
  }
  g_entered = true;
  if (std::string error = map_to_root(uid, gid); !error.empty()) return error;
  if (std::string error = own_run_folder(); !error.empty()) return error;
  return loopback_up();
}

}  // namespace

std::string enable_network_namespaces() {
  static const std::string why = ::geteuid() == 0 ? std::string() : enter_user_namespace();
  return why;
}

bool runs_as_root() { return ::geteuid() == 0 && !g_entered; }

}  // namespace ovix::test
