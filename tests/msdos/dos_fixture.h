// SPDX-License-Identifier: GPL-3.0-or-later
// A machine with DOS and drive C: on a temporary host directory, and helpers
// that make INT 21h calls as a program would: arguments in registers, names and
// buffers in model memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "machine/executable.h"
#include "machine/machine.h"
#include "msdos/dos.h"
#include "msdos/errors.h"
#include "msdos/int21_dispatch.h"
#include "support/temp_directory.h"

namespace msdos_test {

namespace fs = std::filesystem;

using ScratchDirectory = testing_support::TempDirectory;

// Names and buffers the calling code passes live above the video window, out of
// DOS's arena; the caller's stack likewise.
inline constexpr uint16_t kNameSegment = 0xB000;
inline constexpr uint16_t kBufferSegment = 0xB800;
inline constexpr uint16_t kCallerStackSegment = 0xC000;
inline constexpr uint16_t kCallerStackTop = 0xFFFE;
// A buffer in conventional memory, as a program's own lies: high in the
// arena's free block, which no test allocates.
inline constexpr pc::FarPtr kConventionalBuffer{0x9000, 0x0010};

struct Reply {
  bool carry;
  uint16_t ax, bx, cx, dx, es;
};

class DosFixture : public ::testing::Test {
 protected:
  DosFixture() {
    dos.MountDrive('C', drive.path());
    dos.SetCurrentDirectory('C', "\\");
    machine.regs().ss = kCallerStackSegment;
    machine.regs().sp = kCallerStackTop;
  }

  // Host side.
  fs::path Host(const std::string& relative) const { return drive.path() / relative; }
  void PutHostFile(const std::string& relative, const std::string& content) const {
    fs::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative), std::ios::binary) << content;
  }
  std::string HostFile(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Model side.
  pc::FarPtr PutName(const std::string& name) {
    const pc::FarPtr at{kNameSegment, 0};
    machine.WriteBlock(at, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    machine.WriteByte(at + static_cast<uint16_t>(name.size()), 0);
    return at;
  }

  Reply Call(uint8_t ah, uint8_t al = 0, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0,
             uint16_t ds = kBufferSegment) {
    pc::Registers& r = machine.regs();
    r.set_ah(ah);
    r.set_al(al);
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    r.ds = ds;
    r.carry = false;
    machine.Int(msdos::kDosInterrupt);
    return {r.carry, r.ax, r.bx, r.cx, r.dx, r.es};
  }

  Reply CallWithName(uint8_t ah, const std::string& name, uint8_t al = 0, uint16_t cx = 0) {
    const pc::FarPtr at = PutName(name);
    return Call(ah, al, 0, cx, at.offset, at.segment);
  }
  Reply Open(const std::string& name, uint8_t access = 2) {
    return CallWithName(msdos::kOpenFile, name, access);
  }
  Reply Create(const std::string& name, uint16_t attribute = 0) {
    return CallWithName(msdos::kCreateFile, name, 0, attribute);
  }
  Reply Delete(const std::string& name) { return CallWithName(msdos::kDeleteFile, name); }
  Reply Close(uint16_t handle) { return Call(msdos::kCloseFile, 0, handle); }

  Reply Write(uint16_t handle, const std::string& data) {
    machine.WriteBlock({kBufferSegment, 0},
                       {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    return Call(msdos::kWriteFile, 0, handle, static_cast<uint16_t>(data.size()), 0);
  }
  // Reads count bytes into the buffer; the reply, and what arrived.
  Reply Read(uint16_t handle, uint16_t count, std::string* data = nullptr) {
    const Reply reply = Call(msdos::kReadFile, 0, handle, count, 0);
    if (data != nullptr) {
      data->assign(reply.carry ? 0 : reply.ax, '\0');
      machine.ReadBlock({kBufferSegment, 0},
                        {reinterpret_cast<uint8_t*>(data->data()), data->size()});
    }
    return reply;
  }
  // Reads count bytes to the given place.
  Reply ReadTo(uint16_t handle, pc::FarPtr buffer, uint16_t count) {
    return Call(msdos::kReadFile, 0, handle, count, buffer.offset, buffer.segment);
  }
  std::string BytesAt(pc::FarPtr at, uint16_t count) const {
    std::string bytes(count, '\0');
    machine.ReadBlock(at, {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    return bytes;
  }
  Reply Seek(uint16_t handle, uint8_t method, int32_t offset) {
    const auto raw = static_cast<uint32_t>(offset);
    return Call(msdos::kMoveFilePointer, method, handle, static_cast<uint16_t>(raw >> 16),
                static_cast<uint16_t>(raw));
  }

  // A handle that must be had for the test to go on.
  uint16_t MustOpen(const std::string& name, uint8_t access = 2) {
    const Reply reply = Open(name, access);
    EXPECT_FALSE(reply.carry) << "open " << name << " gave error " << reply.ax;
    return reply.ax;
  }
  uint16_t MustCreate(const std::string& name) {
    const Reply reply = Create(name);
    EXPECT_FALSE(reply.carry) << "create " << name << " gave error " << reply.ax;
    return reply.ax;
  }

  ScratchDirectory drive;
  pc::Machine machine;
  msdos::Dos dos{machine};
};

// A program for Exec: a header and one native entry routine at CS:IP 0000:0000.
struct TestProgram {
  explicit TestProgram(std::function<void(pc::Cpu&, uint16_t)> entry,
                       uint16_t load_image_bytes = 0x100, uint16_t min_extra = 0x10,
                       uint16_t max_extra = 0x10) {
    header.load_image_bytes = load_image_bytes;
    header.min_extra_paragraphs = min_extra;
    header.max_extra_paragraphs = max_extra;
    header.initial_ss = static_cast<uint16_t>((load_image_bytes + 15) / 16);
    header.initial_sp = 0x0100;
    image.assign(load_image_bytes, 0);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    code.push_back({0, 0, std::move(entry)});
  }
  pc::Executable executable() const { return {header, image, code}; }

  pc::ExecutableHeader header;
  std::vector<uint8_t> image;
  std::vector<pc::CodePlacement> code;
};

// The registers a program's entry routine loads to end.
inline void EndProgram(pc::Cpu& cpu, uint8_t exit_code) {
  cpu.regs().set_ah(msdos::kEndProgram);
  cpu.regs().set_al(exit_code);
  cpu.Int(msdos::kDosInterrupt);
}
inline void StayResident(pc::Cpu& cpu, uint16_t paragraphs) {
  cpu.regs().set_ah(msdos::kStayResident);
  cpu.regs().set_al(0);
  cpu.regs().dx = paragraphs;
  cpu.Int(msdos::kDosInterrupt);
}

}  // namespace msdos_test
