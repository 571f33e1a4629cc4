#include "machine/cpu.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "machine/machine.h"

namespace {

using pc::FarPtr;

TEST(FarPtrTest, LinearAddressWrapsAtOneMegabyte) {
  EXPECT_EQ((FarPtr{0x1234, 0x0010}.Linear()), 0x12350u);
  EXPECT_EQ((FarPtr{0xFFFF, 0x0010}.Linear()), 0x00000u);
  EXPECT_EQ((FarPtr{0xFFFF, 0xFFFF}.Linear()), 0x0FFEFu);
}

TEST(FarPtrTest, NilOnlyWhenBothWordsAreZero) {
  EXPECT_TRUE((FarPtr{0, 0}.IsNil()));
  EXPECT_FALSE((FarPtr{0x1000, 0}.IsNil()));
  EXPECT_FALSE((FarPtr{0, 1}.IsNil()));
}

TEST(FarPtrTest, OffsetArithmeticWrapsWithinTheSegment) {
  EXPECT_EQ((FarPtr{0xA000, 0xFFF0} + 0x20), (FarPtr{0xA000, 0x0010}));
}

TEST(RegistersTest, HalvesShareTheirWord) {
  pc::Registers r;
  r.ax = 0x1234;
  EXPECT_EQ(r.ah(), 0x12);
  EXPECT_EQ(r.al(), 0x34);
  r.set_ah(0xDF);
  r.set_bl(0x01);
  EXPECT_EQ(r.ax, 0xDF34);
  EXPECT_EQ(r.bx, 0x0001);
}

TEST(MemoryTest, WordsAndFarPointersAreLittleEndianOffsetFirst) {
  pc::Machine m;
  m.WriteFarPtr({0x2000, 0x10}, {0xBEEF, 0x1234});
  EXPECT_EQ(m.memory()[0x20010], 0x34);
  EXPECT_EQ(m.memory()[0x20011], 0x12);
  EXPECT_EQ(m.memory()[0x20012], 0xEF);
  EXPECT_EQ(m.memory()[0x20013], 0xBE);
  EXPECT_EQ(m.ReadFarPtr({0x2000, 0x10}), (FarPtr{0xBEEF, 0x1234}));
}

TEST(MemoryTest, BlocksWrapWithinTheirSegment) {
  pc::Machine m;
  const std::vector<uint8_t> data{1, 2, 3, 4};
  m.WriteBlock({0x3000, 0xFFFE}, data);
  EXPECT_EQ(m.memory()[0x3FFFE], 1);
  EXPECT_EQ(m.memory()[0x3FFFF], 2);
  EXPECT_EQ(m.memory()[0x30000], 3);
  EXPECT_EQ(m.memory()[0x30001], 4);
}

struct RecordingVideo : pc::VideoWindow {
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  void WriteVideo(uint16_t offset, uint8_t value) override { writes.emplace_back(offset, value); }
  uint8_t ReadVideo(uint16_t) override { return 0x5A; }
};

TEST(MemoryTest, TheVideoWindowReachesTheAdapterNotMemory) {
  pc::Machine m;
  RecordingVideo video;
  m.AttachVideo(&video);
  m.WriteByte({0xA000, 0x2300}, 0x77);
  m.WriteByte({0xA230, 0x0000}, 0x66);  // the same linear address by another segment
  ASSERT_EQ(video.writes.size(), 2u);
  EXPECT_EQ(video.writes[0], (std::pair<uint16_t, uint8_t>{0x2300, 0x77}));
  EXPECT_EQ(video.writes[1], (std::pair<uint16_t, uint8_t>{0x2300, 0x66}));
  EXPECT_EQ(m.memory()[0xA2300], 0);
  EXPECT_EQ(m.ReadByte({0xA000, 0}), 0x5A);
}

TEST(ControlTest, FarCallPushesTheReturnAddressAndSetsCs) {
  pc::Machine m;
  m.regs().ss = 0x5000;
  m.regs().sp = 0x0100;
  m.regs().cs = 0x1111;
  uint16_t seen_cs = 0, seen_sp = 0, pushed_cs = 0;
  m.PlaceRoutine({0x2222, 0x0040}, [&](pc::Cpu& cpu) {
    seen_cs = cpu.regs().cs;
    seen_sp = cpu.regs().sp;
    pushed_cs = cpu.ReadWord({cpu.regs().ss, uint16_t(cpu.regs().sp + 2)});
    cpu.regs().bx = 0x0042;
  });
  m.FarCall({0x2222, 0x0040});
  EXPECT_EQ(seen_cs, 0x2222);
  EXPECT_EQ(seen_sp, 0x00FC);
  EXPECT_EQ(pushed_cs, 0x1111);
  EXPECT_EQ(m.regs().cs, 0x1111);
  EXPECT_EQ(m.regs().sp, 0x0100);
  EXPECT_EQ(m.regs().bx, 0x0042);
}

TEST(ControlTest, InterruptsGoThroughTheVectorTableAndCanChain) {
  pc::Machine m;
  m.regs().ss = 0x5000;
  m.regs().sp = 0x0100;
  std::vector<int> order;
  m.PlaceRoutine({0x0070, 0x0000}, [&](pc::Cpu&) { order.push_back(1); });
  m.SetInterruptVector(0x2F, {0x0070, 0x0000});
  // A resident program hooks the vector and chains to the previous handler.
  const FarPtr previous = m.InterruptVector(0x2F);
  m.PlaceRoutine({0x0900, 0x0010}, [&, previous](pc::Cpu& cpu) {
    order.push_back(2);
    cpu.FarJump(previous);
  });
  m.SetInterruptVector(0x2F, {0x0900, 0x0010});
  m.Int(0x2F);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(m.memory()[0x2F * 4], 0x10);
  EXPECT_EQ(m.memory()[0x2F * 4 + 2], 0x00);
  EXPECT_EQ(m.memory()[0x2F * 4 + 3], 0x09);
  EXPECT_EQ(m.regs().sp, 0x0100);
}

TEST(ControlTest, AnInterruptFrameIsFlagsCsAndReturnOffsetWhereverTheStackLies) {
  struct Case {
    const char* name;
    uint16_t ss, sp;
    uint16_t low_water;  // the lowest SP of the three pushes
  };
  const Case cases[] = {
      {"inside the segment", 0x5000, 0x0100, 0x00FA},
      {"wrapping below offset 0", 0x5000, 0x0004, 0x0000},
      {"starting at the top of the segment", 0x5000, 0x0000, 0x0000},
      {"across the end of the address space", 0xFFFF, 0x0012, 0x000C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pc::Machine m;
    m.regs().ss = c.ss;
    m.regs().sp = c.sp;
    m.regs().cs = 0x1234;
    std::array<uint16_t, 3> frame{};
    uint16_t seen_sp = 0;
    m.PlaceRoutine({0x0070, 0}, [&](pc::Cpu& cpu) {
      seen_sp = cpu.regs().sp;
      for (uint16_t i = 0; i < 3; ++i) {
        frame[i] = cpu.ReadWord({cpu.regs().ss, static_cast<uint16_t>(cpu.regs().sp + 2 * i)});
      }
    });
    m.SetInterruptVector(0x21, {0x0070, 0});
    m.ResetStackLowWater();
    m.Int(0x21);
    EXPECT_EQ(seen_sp, static_cast<uint16_t>(c.sp - 6));
    // Return offset lowest, then CS, then the flags (IF and bit 1).
    EXPECT_EQ(frame, (std::array<uint16_t, 3>{0xFFFF, 0x1234, 0x0202}));
    EXPECT_EQ(m.regs().sp, c.sp);
    EXPECT_EQ(m.regs().cs, 0x1234);
    EXPECT_EQ(m.stack_low_water(), c.low_water);
  }
}

TEST(ControlTest, CallingAnAddressWithoutARoutineIsAFaultNamingIt) {
  pc::Machine m;
  m.regs().ss = 0x5000;
  m.regs().sp = 0x0100;
  try {
    m.FarCall({0x1234, 0x5678});
    FAIL() << "expected a fault";
  } catch (const pc::MachineFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("1234:5678"), std::string::npos);
  }
  EXPECT_THROW(m.Int(0x60), pc::MachineFault);
}

TEST(ControlTest, StackLowWaterShowsTheDeepestFrame) {
  pc::Machine m;
  m.regs().ss = 0x5000;
  m.regs().sp = 0x1000;
  m.PlaceRoutine({0x2000, 0}, [](pc::Cpu& cpu) { pc::StackFrame frame(cpu, 256); });
  m.ResetStackLowWater();
  m.FarCall({0x2000, 0});
  // return address (4), saved BP (2), frame (256)
  EXPECT_EQ(0x1000 - m.stack_low_water(), 4 + 2 + 256);
  EXPECT_EQ(m.regs().sp, 0x1000);
}

struct RecordingPorts : pc::PortDevice {
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  void OutByte(uint16_t port, uint8_t value) override { writes.emplace_back(port, value); }
  uint8_t InByte(uint16_t port) override { return static_cast<uint8_t>(port); }
};

TEST(PortsTest, WritesReachTheOwningDeviceAndTheTrace) {
  pc::Machine m;
  RecordingPorts device;
  const uint16_t ports[] = {0x3C4, 0x3C5};
  m.AttachPorts(ports, &device);
  std::vector<pc::TraceEvent> trace;
  m.SetTraceSink([&](const pc::TraceEvent& e) { trace.push_back(e); });
  m.Out(0x3C4, 0x02);
  m.Out(0x3C5, 0x08);
  m.Out(0x3D4, 0x01);  // nobody owns it
  EXPECT_EQ(device.writes.size(), 2u);
  EXPECT_EQ(m.In(0x3C5), 0xC5);
  EXPECT_EQ(m.In(0x3D5), 0xFF);
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].kind, pc::TraceEvent::Kind::kPortWrite);
  EXPECT_EQ(trace[0].a, 0x3C4);
  EXPECT_EQ(trace[1].b, 0x08);
  m.SetTraceSink(nullptr);
  m.Out(0x3C4, 0x02);
  EXPECT_EQ(trace.size(), 3u);
}

// Planar memory whose write mask is reached through each kind of port wiring.
struct PlanarBus {
  pc::Machine machine;
  std::array<std::array<uint8_t, 0x10000>, 4> planes{};
  uint8_t index = 0;
  std::array<uint8_t, pc::kRegisterFileBytes> registers{0, 0, 0x01};  // 2 is the write mask

  PlanarBus() {
    machine.AttachPlanarMemory(
        {{planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()}, &registers[2]});
  }
  std::array<uint8_t, 4> At(uint16_t offset) const {
    return {planes[0][offset], planes[1][offset], planes[2][offset], planes[3][offset]};
  }
};

// Decodes writes itself, as a device without wired registers does.
struct MaskDevice : pc::PortDevice {
  uint8_t* mask;
  explicit MaskDevice(uint8_t* m) : mask(m) {}
  void OutByte(uint16_t, uint8_t value) override { *mask = value; }
  uint8_t InByte(uint16_t) override { return *mask; }
};

TEST(PlanarMemoryTest, VideoWritesFollowTheMaskHoweverItsPortIsWired) {
  enum class Wiring { kRegisterFile, kLatch, kDevice };
  for (const Wiring wiring : {Wiring::kRegisterFile, Wiring::kLatch, Wiring::kDevice}) {
    SCOPED_TRACE(static_cast<int>(wiring));
    PlanarBus bus;
    MaskDevice device(&bus.registers[2]);
    const uint16_t data_port[] = {0x3C5};
    switch (wiring) {
      case Wiring::kRegisterFile:
        bus.machine.WirePortToRegister(0x3C4, &bus.index);
        bus.machine.WirePortToRegisterFile(0x3C5, &bus.index, bus.registers);
        bus.machine.Out(0x3C4, 2);
        break;
      case Wiring::kLatch:
        bus.machine.WirePortToRegister(0x3C5, &bus.registers[2]);
        break;
      case Wiring::kDevice:
        bus.machine.AttachPorts(data_port, &device);
        break;
    }
    // The mask the planar memory came with holds until the port is written.
    bus.machine.WriteByte({0xA000, 0x10}, 0x11);
    EXPECT_EQ(bus.At(0x10), (std::array<uint8_t, 4>{0x11, 0, 0, 0}));
    for (int mask = 0; mask < 16; ++mask) {
      const auto offset = static_cast<uint16_t>(0x100 + mask);
      bus.machine.Out(0x3C5, static_cast<uint8_t>(mask));
      bus.machine.WriteByte({0xA000, offset}, 0xA5);
      for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(bus.At(offset)[k], (mask >> k) & 1 ? 0xA5 : 0)
            << "mask " << mask << " plane " << k;
      }
    }
  }
}

TEST(PlanarMemoryTest, AnotherRegisterOfTheFileLeavesThePlanesSelected) {
  PlanarBus bus;
  bus.machine.WirePortToRegister(0x3C4, &bus.index);
  bus.machine.WirePortToRegisterFile(0x3C5, &bus.index, bus.registers);
  bus.machine.Out(0x3C4, 2);
  bus.machine.Out(0x3C5, 0x04);
  bus.machine.Out(0x3C4, 1);
  bus.machine.Out(0x3C5, 0x01);  // register 1, not the mask
  bus.machine.Out(0x3C4, 7);
  bus.machine.Out(0x3C5, 0x01);  // a register the device lacks
  bus.machine.WriteByte({0xA000, 0x20}, 0x5A);
  EXPECT_EQ(bus.At(0x20), (std::array<uint8_t, 4>{0, 0, 0x5A, 0}));
  EXPECT_EQ(bus.registers[1], 0x01);
}

}  // namespace
