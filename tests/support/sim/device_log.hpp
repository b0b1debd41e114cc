#pragma once

// The simulated device's own log: version-1 log frames and deferred-formatting packets with
// the ELF file that holds their log table, written byte by byte here so that the simulator
// checks the SDK's readers independently. Header-only: the SDK's tests build their frames and
// ELF files with it too.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"

namespace ovix::sim {

/// A version-1 log frame: version 1, timestamp (8 bytes LE), payload length (2 bytes LE),
/// payload (the level as a varint, then two texts with their varint lengths).
inline std::vector<std::uint8_t> log_frame_v1(std::uint64_t timestamp, std::uint64_t level,
                                              std::string_view first, std::string_view second) {
  wire::Writer payload;
  payload.varint(level).text(first).text(second);
  wire::Writer frame;
  frame.u8(1).le64(timestamp).le16(static_cast<std::uint16_t>(payload.bytes().size()));
  frame.raw(payload.bytes());
  return frame.take();
}

/// COBS framing of `data` (no zero byte in the result), ended by one zero byte when `delimit`.
inline std::vector<std::uint8_t> cobs_encode(std::span<const std::uint8_t> data,
                                             bool delimit = true) {
  std::vector<std::uint8_t> out(1, 0);
  std::size_t code_at = 0;
  std::uint8_t code = 1;
  for (std::uint8_t b : data) {
    if (b == 0) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(b);
    if (++code == 0xff) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
    }
  }
  out[code_at] = code;
  if (delimit) out.push_back(0);
  return out;
}

/// One entry of a log table: index, level (255 none) and format text.
struct LogTableLine {
  std::uint16_t index;
  std::uint8_t level;
  std::string format;
};

/// The contents of a ".ovix_log" section: "OVLG", version 1, the count, the entries.
inline std::vector<std::uint8_t> log_table_section(const std::vector<LogTableLine>& lines) {
  wire::Writer w;
  w.u8('O').u8('V').u8('L').u8('G').u8(1).le32(static_cast<std::uint32_t>(lines.size()));
  for (const LogTableLine& l : lines) {
    w.le16(l.index).u8(l.level).le16(static_cast<std::uint16_t>(l.format.size()));
    w.raw(std::span(reinterpret_cast<const std::uint8_t*>(l.format.data()), l.format.size()));
  }
  return w.take();
}

/// A section of an ELF file built by `elf_file`.
struct ElfSection {
  std::string name;
  std::vector<std::uint8_t> contents;
  std::uint32_t type = 1;  ///< SHT_PROGBITS; 8 (SHT_NOBITS) takes no room in the file
};

/// A little-endian relocatable ELF file (ELF64 when `wide`, else ELF32) of the null section,
/// `sections` and the section name table ".shstrtab" (last): header, section contents, then
/// the section headers.
inline std::vector<std::uint8_t> elf_file(std::vector<ElfSection> sections, bool wide = false) {
  std::vector<std::uint8_t> names(1, 0);
  std::vector<std::uint32_t> name_at;
  sections.push_back({".shstrtab", {}, 3});
  for (const ElfSection& s : sections) {
    name_at.push_back(static_cast<std::uint32_t>(names.size()));
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
  }
  sections.back().contents = names;
  const std::size_t header = wide ? 64 : 52;
  const std::size_t entry = wide ? 64 : 40;
  std::vector<std::uint64_t> offsets;
  std::size_t at = header;
  for (const ElfSection& s : sections) {
    offsets.push_back(at);
    if (s.type != 8) at += s.contents.size();
  }
  const std::size_t shoff = at;
  wire::Writer w;
  w.u8(0x7f).u8('E').u8('L').u8('F').u8(wide ? 2 : 1).u8(1).u8(1);
  for (int i = 7; i < 16; ++i) w.u8(0);
  w.le16(1).le16(40).le32(1);  // relocatable, ARM, version 1
  if (wide) {
    w.le64(0).le64(0).le64(shoff);
  } else {
    w.le32(0).le32(0).le32(static_cast<std::uint32_t>(shoff));
  }
  w.le32(0).le16(static_cast<std::uint16_t>(header)).le16(0).le16(0);
  w.le16(static_cast<std::uint16_t>(entry)).le16(static_cast<std::uint16_t>(sections.size() + 1));
  w.le16(static_cast<std::uint16_t>(sections.size()));  // the name table, last
  for (const ElfSection& s : sections) {
    if (s.type != 8) w.raw(s.contents);
  }
  for (std::size_t i = 0; i < entry; ++i) w.u8(0);  // the null section
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const ElfSection& s = sections[i];
    w.le32(name_at[i]).le32(s.type);
    if (wide) {
      w.le64(0).le64(0).le64(offsets[i]).le64(s.contents.size()).le32(0).le32(0).le64(1).le64(0);
    } else {
      w.le32(0).le32(0).le32(static_cast<std::uint32_t>(offsets[i]));
      w.le32(static_cast<std::uint32_t>(s.contents.size())).le32(0).le32(0).le32(1).le32(0);
    }
  }
  return w.take();
}

/// The log table of the simulated firmware.
inline std::vector<LogTableLine> sim_log_table() {
  return {
      {1, 2, "boot {=u8}.{=u8}.{=u8} after reset {=u32}"},
      {2, 3, "joint {=u8} temperature {=f32} C"},
      {3, 4, "bus {=str} offline for {=u16} ms ({=bool})"},
      {4, 255, "heartbeat {=i32}"},
  };
}

/// The ELF file of the simulated firmware: its log table in ".ovix_log" beside code.
inline std::vector<std::uint8_t> sim_firmware_elf(bool wide = false) {
  return elf_file({{".text", std::vector<std::uint8_t>(64, 0xbf)},
                   {".ovix_log", log_table_section(sim_log_table())}},
                  wide);
}

/// A deferred-formatting packet: the index and the argument bytes, COBS-framed.
inline std::vector<std::uint8_t> log_packet(std::uint16_t index,
                                            std::span<const std::uint8_t> arguments) {
  wire::Writer w;
  w.le16(index).raw(arguments);
  return cobs_encode(w.bytes());
}

/// A deferred-formatting frame of the log stream: timestamp (8 bytes LE), length (2), data.
inline std::vector<std::uint8_t> deferred_log_frame(std::uint64_t timestamp,
                                                    std::span<const std::uint8_t> data) {
  wire::Writer w;
  w.le64(timestamp).le16(static_cast<std::uint16_t>(data.size())).raw(data);
  return w.take();
}

/// Packet `seq` of the simulated firmware's deferred log: a cycle over the table's four
/// entries, with arguments that follow `seq`.
inline std::vector<std::uint8_t> sim_log_packet(std::uint32_t seq) {
  wire::Writer a;
  switch (seq % 4) {
    case 0:
      a.u8(2).u8(8).u8(0).le32(seq);
      return log_packet(1, a.bytes());
    case 1:
      a.u8(static_cast<std::uint8_t>(seq % 20)).le32(0x42280000u);
      return log_packet(2, a.bytes());  // 42.0
    case 2: {
      const std::string_view bus = "can0";
      a.le16(static_cast<std::uint16_t>(bus.size()))
          .raw(std::span(reinterpret_cast<const std::uint8_t*>(bus.data()), bus.size()))
          .le16(static_cast<std::uint16_t>(seq))
          .u8(seq % 8 == 2 ? 1 : 0);
      return log_packet(3, a.bytes());
    }
    default:
      a.le32(static_cast<std::uint32_t>(-static_cast<std::int32_t>(seq)));
      return log_packet(4, a.bytes());
  }
}

/// One line of the simulated device's log.
struct SimLogLine {
  std::uint64_t level;  ///< 0 Trace .. 4 Error
  std::string module;
  std::string text;
};

/// Line `seq` of the log stream: a cycle of eight lines over the levels, the last one of
/// each cycle with a line break inside its text (a device may send one).
inline SimLogLine sim_log_line(std::uint32_t seq) {
  static constexpr std::string_view kModules[] = {"boot", "bus", "imu", "motor"};
  const std::uint32_t n = seq % 8;
  SimLogLine line;
  line.level = n % 5;
  line.module = std::string(kModules[n % 4]);
  line.text = n == 7 ? "status " + std::to_string(seq) + "\nall joints nominal"
                     : "status " + std::to_string(seq);
  return line;
}

/// Message `seq` of the "log" stream, stamped with the device's milliseconds.
inline std::vector<std::uint8_t> sim_log_frame(std::uint32_t seq, std::uint64_t timestamp_ms) {
  const SimLogLine line = sim_log_line(seq);
  return log_frame_v1(timestamp_ms, line.level, line.module, line.text);
}

}  // namespace ovix::sim
