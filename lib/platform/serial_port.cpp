/*
 * Finds serial ports through sysfs and opens one for raw, exclusive use. Listing follows each tty
 * to its device and climbs the device tree for USB details. Opening checks the baud rate, takes
 * the lock, sets exclusive mode and only then changes the line settings, so a port locked
 * elsewhere is left untouched. The resulting object owns the descriptor: moves hand it on, and the
 * destructor releases it. The descriptor is non-blocking, so reads and writes do their waiting in
 * poll.
 */
#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;

std::string error_text(int error) { return std::generic_category().message(error); }

// The first line of a sysfs attribute, without its newline.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Accepts one to four hex digits and nothing after them: "0403" gives 0x0403, while "04g3" stops
// at the g and gives none. The length limit keeps the value within 16 bits.
std::optional<std::uint16_t> read_hex16(const fs::path& file) {
  auto text = read_attribute(file);
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Zero marks a rate outside this table; open turns it into an error before it touches the device.
speed_t speed_of(std::uint32_t baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return 0;
  }
}

}  // namespace

Result<std::vector<SerialPortInfo>, std::error_code> list_serial_ports(const SerialRoots& roots) {
  std::error_code ec;
  const fs::path class_dir = roots.sys / "class" / "tty";
  fs::directory_iterator it(class_dir, ec);
  if (ec) return fail(ec);
  std::vector<SerialPortInfo> ports;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code e;
    // Resolving the symbolic links first makes parent_path climb the real device tree instead of
    // the class directory.
    const fs::path device = fs::canonical(entry.path() / "device", e);
    if (e) continue;  // virtual terminals and the like have no device
    SerialPortInfo info;
    info.name = (roots.dev / name).string();
    // The USB device is the nearest ancestor with an idVendor attribute (the tty's parent is
    // the USB interface for CDC ports, one level further up for USB-serial adapters).
    fs::path dir = device;
    // Looks at six directories at most, starting with the device itself, and stops early at the
    // root.
    for (int depth = 0; depth < 6 && !dir.empty() && dir != dir.root_path(); ++depth) {
      if (fs::exists(dir / "idVendor", e)) {
        auto vid = read_hex16(dir / "idVendor");
        auto pid = read_hex16(dir / "idProduct");
        if (vid && pid) {
          info.usb = true;
          info.vendor_id = *vid;
          info.product_id = *pid;
          info.serial_number = read_attribute(dir / "serial");
          info.manufacturer = read_attribute(dir / "manufacturer");
          info.product = read_attribute(dir / "product");
        }
        // The nearest idVendor ends the climb even if an id could not be parsed; the port is then
        // still listed, without its USB details.
        break;
      }
      dir = dir.parent_path();
    }
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return ports;
}

// A port held by someone else is not a permission problem, so held_ overrides whatever the code
// says.
bool SerialOpenError::denied() const { return !held_ && (code == EACCES || code == EPERM); }

SerialOpenError SerialOpenError::held_by_other(int code) {
  SerialOpenError e;
  e.code = code;
  e.message = "held by another process";
  e.held_ = true;
  return e;
}

SerialOpenError SerialOpenError::system(int code) {
  SerialOpenError e;
  e.code = code;
  e.message = error_text(code);
  return e;
}

SerialOpenError SerialOpenError::text(std::string message) {
  SerialOpenError e;
  e.message = std::move(message);
  return e;
}

Result<SerialPort, SerialOpenError> SerialPort::open(const std::string& path, std::uint32_t baud) {
  const speed_t speed = speed_of(baud);
  if (speed == 0) return fail(SerialOpenError::text("Unsupported baud rate"));
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // A terminal in exclusive mode refuses further opens with EBUSY.
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    return fail(error == EBUSY ? SerialOpenError::held_by_other(error)
                               : SerialOpenError::system(error));
  }
  // The lock first: a privileged process passes the exclusive mode, and a port that another
  // process holds must be left exactly as its holder set it (no settings, no exclusive mode).
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    return fail(error == EWOULDBLOCK ? SerialOpenError::held_by_other(error)
                                     : SerialOpenError::system(error));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(SerialOpenError::system(error));
  }
  // From here the object owns the descriptor, so each failure return below ends the exclusive mode
  // and closes it through the destructor. The earlier returns had to close it by hand.
  SerialPort port(fd);
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(SerialOpenError::system(errno));
  ::cfmakeraw(&tio);
  // Clears the size bits before CS8 is set, and turns off parity, the second stop bit and hardware
  // flow control: 8N1.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines, and CREAD enables the receiver.
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both values zero, a read returns immediately with whatever has arrived; read_with_timeout
  // does the waiting in poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
    return fail(SerialOpenError::system(errno));
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(SerialOpenError::system(errno));
  return port;
}

// The source is left with -1, which close_held skips, so the descriptor is closed once.
SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    // The port held so far must be released before its descriptor is overwritten, or it would
    // leak.
    close_held();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SerialPort::~SerialPort() { close_held(); }

void SerialPort::close_held() {
  if (fd_ < 0) return;
  // The exclusive mode belongs to the terminal, not to this descriptor: it outlives the close
  // while any other descriptor keeps the terminal open, so it is ended here. The lock ends with
  // the last descriptor of this open (the close below, or a duplicate's).
  (void)::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
}

// The duplicate refers to the same open file, so it shares the lock and the non-blocking mode. The
// caller has to close it.
Result<int, std::string> SerialPort::duplicate_fd() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(error_text(errno));
  return fd;
}

// Returns whatever one read delivers, which may be less than the buffer. Zero is not an error: it
// covers a timeout, an interrupting signal and a read that found nothing. A negative timeout
// becomes 0, since poll would take it as a wait without end.
Result<std::size_t, std::string> SerialPort::read_with_timeout(std::span<std::uint8_t> buffer,
                                                               std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  if (ready < 0) {
    if (errno == EINTR) return std::size_t{0};
    return fail(error_text(errno));
  }
  if (ready == 0) return std::size_t{0};
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    return fail(error_text(errno));
  }
  return static_cast<std::size_t>(n);
}

Result<void, std::string> SerialPort::write_all_and_drain(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // A write may take only part of the rest: if 4 of 10 bytes go, the next one starts at offset 4
  // with 6 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        // The second applies to each wait for room, not to the whole call, so a slow but moving
        // transfer can take longer.
        const int ready = ::poll(&p, 1, 1000);
        if (ready == 0) return fail(error_text(ETIMEDOUT));
        if (ready < 0 && errno != EINTR) return fail(error_text(errno));
        continue;
      }
      return fail(error_text(errno));
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  // A finished write only means the terminal has queued the bytes; tcdrain waits for them to be
  // transmitted.
  if (::tcdrain(fd_) != 0 && errno != EINTR) return fail(error_text(errno));
  return {};
}

}  // namespace ovix::platform
