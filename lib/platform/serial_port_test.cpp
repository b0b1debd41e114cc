#include "platform/serial_port.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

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
  ASSERT_TRUE(port.has_value()) << port.error();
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
  EXPECT_EQ(port.error(), "No such file or directory");
}

}  // namespace
}  // namespace ovix::platform
