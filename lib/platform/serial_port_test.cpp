#include "platform/serial_port.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/holding_child.hpp"
#include "support/temp_dir.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "class" / "tty"); }

  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // A tty whose `device` link points at `device_dir` (relative to the root).
  void add_tty(const std::string& name, const std::optional<std::string>& device_dir) {
    const fs::path dir = root_ / "class" / "tty" / name;
    fs::create_directories(dir);
    if (device_dir) {
      fs::create_directories(root_ / *device_dir);
      fs::create_directory_symlink(root_ / *device_dir, dir / "device");
    }
  }
  void add_usb_device(const std::string& dir, const std::string& vid, const std::string& pid,
                      const std::optional<std::string>& serial) {
    write(root_ / dir / "idVendor", vid + "\n");
    write(root_ / dir / "idProduct", pid + "\n");
    write(root_ / dir / "manufacturer", "Maker\n");
    write(root_ / dir / "product", "Hand\n");
    if (serial) write(root_ / dir / "serial", *serial + "\n");
  }

  test::TempDir temp_;
  const fs::path root_ = temp_.path();
};

TEST_F(FakeSysfs, ListsUsbAndOtherPortsWithTheirDescriptorStrings) {
  // CDC port: the tty's device is the USB interface, whose parent is the USB device.
  add_usb_device("devices/usb1/1-1", "0483", "5a00", "ZH2J0001");
  add_tty("ttyACM0", "devices/usb1/1-1/1-1:1.0");
  // USB-serial adapter: one level deeper, no serial string.
  add_usb_device("devices/usb1/1-2", "10c4", "EA60", std::nullopt);
  add_tty("ttyUSB0", "devices/usb1/1-2/1-2:1.0/ttyUSB0");
  // Built-in port and a virtual terminal without a device.
  add_tty("ttyS0", "devices/platform/serial8250");
  add_tty("tty1", std::nullopt);

  auto ports = list_serial_ports({root_, "/dev"});
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[0],
            (SerialPortInfo{"/dev/ttyACM0", true, 0x0483, 0x5A00, "ZH2J0001", "Maker", "Hand"}));
  EXPECT_EQ((*ports)[1], (SerialPortInfo{"/dev/ttyS0", false, 0, 0, {}, {}, {}}));
  EXPECT_EQ((*ports)[2],
            (SerialPortInfo{"/dev/ttyUSB0", true, 0x10C4, 0xEA60, std::nullopt, "Maker", "Hand"}));
}

TEST_F(FakeSysfs, AMissingClassFolderIsAnError) {
  fs::remove_all(root_ / "class");
  EXPECT_FALSE(list_serial_ports({root_, "/dev"}).has_value());
}

TEST(SerialPort, OpensAPseudoTerminalRawAndMovesBytesBothWays) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto port = SerialPort::open(name, 115200);
  ASSERT_TRUE(port.has_value()) << port.error().message;
  ::close(slave);

  termios tio{};
  ASSERT_EQ(::tcgetattr(port->fd(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), B115200);
  EXPECT_EQ(tio.c_lflag & ICANON, 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(port->read_with_timeout(buffer, 20ms).value(), 0u);
  const std::uint8_t bytes[] = {0x5A, 0x0A, 0x00, 0x0D};  // raw: no newline translation
  ASSERT_EQ(::write(master, bytes, sizeof bytes), 4);
  EXPECT_EQ(port->read_with_timeout(buffer, 500ms).value(), 4u);
  EXPECT_EQ(buffer[1], 0x0A);
  EXPECT_EQ(buffer[3], 0x0D);

  ASSERT_TRUE(port->write_all_and_drain(bytes));
  std::array<std::uint8_t, 16> back{};
  EXPECT_EQ(::read(master, back.data(), back.size()), 4);
  EXPECT_EQ(back[0], 0x5A);
  ::close(master);
}

TEST(SerialPort, OpenFailureCarriesTheSystemText) {
  auto port = SerialPort::open("/dev/ovix-no-such-port", 115200);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message, "No such file or directory");
  EXPECT_EQ(port.error().code, ENOENT);
  EXPECT_FALSE(port.error().held());
  EXPECT_FALSE(port.error().denied());
}

// A pseudo-terminal whose far end the test keeps: `name` is the port.
struct PortPty {
  PortPty() {
    char path[256] = {};
    if (::openpty(&master, &slave, path, nullptr, nullptr) == 0) name = path;
  }
  ~PortPty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  speed_t speed() const {
    termios tio{};
    return ::tcgetattr(slave, &tio) == 0 ? ::cfgetospeed(&tio) : B0;
  }
  int master = -1, slave = -1;
  std::string name;
};

TEST(SerialPort, APortIsHeldByOneProcessUntilItsHolderEnds) {
  PortPty pty;
  ASSERT_FALSE(pty.name.empty());
  // Another process holds the port, in every way a holder can end.
  struct Row {
    const char* name;
    bool killed;  // kill -9, else the holder closes the port itself
  };
  for (const Row row : {Row{"closed by its holder", false}, Row{"holder killed", true}}) {
    test::HoldingChild holder([&] {
      static std::optional<SerialPort> held;  // the child's, kept until it ends
      auto port = SerialPort::open(pty.name, 115200);
      if (!port) return false;
      held.emplace(std::move(*port));
      if (!row.killed) held.reset();  // holds nothing from here on
      return true;
    });
    ASSERT_TRUE(holder.holds()) << row.name;
    if (row.killed) {
      // A second open, at another speed, fails and leaves the holder's port as it was.
      auto second = SerialPort::open(pty.name, 9600);
      ASSERT_FALSE(second.has_value()) << row.name;
      EXPECT_TRUE(second.error().held()) << row.name;
      EXPECT_FALSE(second.error().denied()) << row.name;
      EXPECT_EQ(second.error().message, "held by another process") << row.name;
      EXPECT_EQ(pty.speed(), B115200) << row.name;
      holder.kill();
      // The terminal's exclusive mode lasts while any descriptor keeps the terminal open (on a
      // USB port no one else has open, the terminal goes with its holder's last descriptor;
      // here the test keeps the far end). It binds only unprivileged processes, so such a
      // runner ends it as that last close would; the lock is what a killed holder leaves here.
      if (::geteuid() != 0) {
        ASSERT_EQ(::ioctl(pty.slave, TIOCNXCL), 0);
      }
    }
    auto next = SerialPort::open(pty.name, 9600);
    ASSERT_TRUE(next.has_value()) << row.name << ": " << next.error().message;
    EXPECT_EQ(pty.speed(), B9600) << row.name;
  }
}

TEST(SerialPort, ASecondOpenInThisProcessIsRefusedAndADuplicateKeepsTheHold) {
  PortPty pty;
  ASSERT_FALSE(pty.name.empty());
  std::optional<SerialPort> first;
  first.emplace(SerialPort::open(pty.name, 115200).value());
  auto second = SerialPort::open(pty.name, 115200);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().held());
  // A stream's duplicate keeps the hold until it is closed as well.
  const int dup = first->duplicate_fd().value();
  first.reset();
  EXPECT_TRUE(SerialPort::open(pty.name, 115200).error().held());
  ::close(dup);
  EXPECT_TRUE(SerialPort::open(pty.name, 115200).has_value());
}

TEST(SerialPort, APortThisUserMayNotOpenIsDeniedWithTheSystemText) {
  PortPty pty;
  ASSERT_FALSE(pty.name.empty());
  ASSERT_EQ(::chmod(pty.name.c_str(), 0), 0);
  // A child tries, as an unprivileged user when the test runs as root (whom no mode bit
  // stops); its exit status says what it saw.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto port = SerialPort::open(pty.name, 115200);
    if (port) ::_exit(4);
    const bool as_expected = port.error().denied() && !port.error().held() &&
                             port.error().code == EACCES &&
                             port.error().message == "Permission denied";
    ::_exit(as_expected ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop privileges, 4: opened, 5: other error";
}

}  // namespace
}  // namespace ovix::platform
