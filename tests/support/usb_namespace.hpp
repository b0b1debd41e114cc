#pragma once

// Pseudo-terminals shown to programs as the device family's USB serial ports, in namespaces of
// a test's own: a thread that has left this process's mount and network namespaces sees a
// /dev of its own (the host's null, zero, random, tty, ptmx, pts and shm, plus one
// /dev/ttyACM<i> per terminal) and a /sys/class/tty that lists those ports under a USB device
// with the family's vendor and product ids, and a network of its own (loopback and a veth pair,
// so that a discovery broadcast has an interface and goes nowhere). The programs it starts
// inherit both. Needs root and the `ip` program. Header-only.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace ovix::test {

/// Runs `body` on a new thread in new mount and network namespaces; returns why it could not,
/// or "" once `body` has returned. The thread's mounts are private: the host sees none of them.
inline std::string run_in_private_namespaces(const std::function<void()>& body) {
  std::string error;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return error;
}

/// In a thread of `run_in_private_namespaces`: the terminals `ports` (paths under /dev/pts) as
/// /dev/ttyACM0, /dev/ttyACM1, ... of the device family, and the thread's network. `work` is a
/// folder the caller removes after the thread has ended (this thread's /dev is mounted from a
/// folder there and moved away, so nothing of the host's /dev is ever below it).
class UsbPortsView {
 public:
  UsbPortsView(const std::filesystem::path& work, const std::vector<std::string>& ports) {
    namespace fs = std::filesystem;
    const fs::path dev = work / "dev";
    const fs::path tty_class = work / "class_tty";
    // Readable by every user, as /sys is: a test may run a program as another user.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dev);
    fs::create_directories(tty_class);
    if (!mount("tmpfs", dev, "tmpfs", 0, "mode=755")) return;
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
      std::ofstream(dev / node).flush();
      if (!mount(fs::path("/dev") / node, dev / node, nullptr, MS_BIND, nullptr)) return;
    }
    for (const char* folder : {"pts", "shm"}) {
      fs::create_directories(dev / folder);
      if (!mount(fs::path("/dev") / folder, dev / folder, nullptr, MS_BIND, nullptr)) return;
    }
    fs::create_directory_symlink("/proc/self/fd", dev / "fd");
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string name = "ttyACM" + std::to_string(i);
      const std::string usb = "1-" + std::to_string(i + 1);
      const fs::path device = work / "devices" / "usb1" / usb;
      fs::create_directories(device / (usb + ":1.0"));
      for (const auto& [file, text] : {std::pair{"idVendor", "0483"},
                                       {"idProduct", "5a00"},
                                       {"manufacturer", "Maker"},
                                       {"product", "Device"}}) {
        std::ofstream(device / file) << text << "\n";
      }
      fs::create_directories(tty_class / name);
      fs::create_directory_symlink(device / (usb + ":1.0"), tty_class / name / "device");
      std::ofstream(dev / name).flush();
      if (!mount(ports[i], dev / name, nullptr, MS_BIND, nullptr)) return;
      names_.push_back("/dev/" + name);
    }
    if (!mount(dev, "/dev", nullptr, MS_MOVE, nullptr)) return;
    if (!mount(tty_class, "/sys/class/tty", nullptr, MS_BIND, nullptr)) return;
    auto ip = find_ip_program();
    if (!ip) {
      error_ = "no ip program";
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", "ovix-usb0", "type", "veth", "peer", "name", "ovix-usb1"},
        {"addr", "add", "10.209.7.1/24", "dev", "ovix-usb0"},
        {"link", "set", "ovix-usb1", "up"},
        {"link", "set", "ovix-usb0", "up"},
    };
    for (const auto& step : steps) {
      const RunResult r = run_program(*ip, step);
      if (r.exit_code != 0) {
        error_ = "ip " + step.front() + ": " + r.err;
        return;
      }
    }
    made_ = true;
  }

  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  /// "/dev/ttyACM0", ... in the order of the terminals given.
  const std::vector<std::string>& names() const { return names_; }

 private:
  bool mount(const std::filesystem::path& source, const std::filesystem::path& target,
             const char* type, unsigned long flags, const char* data = nullptr) {
    if (::mount(source.c_str(), target.c_str(), type, flags, data) == 0) return true;
    error_ = "mount " + source.string() + " on " + target.string() + ": " + std::strerror(errno);
    return false;
  }

  bool made_ = false;
  std::string error_;
  std::vector<std::string> names_;
};

}  // namespace ovix::test
