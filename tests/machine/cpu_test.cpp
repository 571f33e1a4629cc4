// SPDX-License-Identifier: GPL-3.0-or-later
#include "machine/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/burst.h"
#include "machine/machine.h"
#include "support/case_name.h"

namespace {

using pc::FarPtr;

// The address is segment * 16 + offset, cut to 20 bits. 1234:0010 gives 12340h + 10h = 12350h;
// FFFF:0010 gives 100000h, which wraps to 0; FFFF:FFFF gives 10FFEFh, which wraps to 0FFEFh.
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

// FFF0h + 20h is 10010h; the carry is dropped and does not move into the segment, so the result is
// A000:0010 and not an address 64 KB higher.
TEST(FarPtrTest, OffsetArithmeticWrapsWithinTheSegment) {
  EXPECT_EQ((FarPtr{0xA000, 0xFFF0} + 0x20), (FarPtr{0xA000, 0x0010}));
}

// With AX at 1234h, setting AH to DFh leaves DF34h. The check on BX also needs new Registers to
// start at zero, as set_bl touches just the low half.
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

// The pointer's four bytes from 20010h on are 34 12 EF BE: offset 1234h low byte first, then
// segment BEEFh. Interrupt vectors use the same layout.
TEST(MemoryTest, WordsAndFarPointersAreLittleEndianOffsetFirst) {
  pc::Machine m;
  m.WriteFarPtr({0x2000, 0x10}, {0xBEEF, 0x1234});
  EXPECT_EQ(m.memory()[0x20010], 0x34);
  EXPECT_EQ(m.memory()[0x20011], 0x12);
  EXPECT_EQ(m.memory()[0x20012], 0xEF);
  EXPECT_EQ(m.memory()[0x20013], 0xBE);
  EXPECT_EQ(m.ReadFarPtr({0x2000, 0x10}), (FarPtr{0xBEEF, 0x1234}));
}

// The offset wraps from FFFFh to 0 while the segment stays, so the third byte lands at 30000h and
// not at 40000h.
TEST(MemoryTest, BlocksWrapWithinTheirSegment) {
  pc::Machine m;
  const std::vector<uint8_t> data{1, 2, 3, 4};
  m.WriteBlock({0x3000, 0xFFFE}, data);
  EXPECT_EQ(m.memory()[0x3FFFE], 1);
  EXPECT_EQ(m.memory()[0x3FFFF], 2);
  EXPECT_EQ(m.memory()[0x30000], 3);
  EXPECT_EQ(m.memory()[0x30001], 4);
}

// A fill is the same bytes as writing each one: in one segment, wrapping at
// its end, up to and into the video window (which no fill reaches as memory).
TEST(MemoryTest, AFillWritesWhatByteWritesWouldWrappingWithinItsSegment) {
  struct Case {
    FarPtr at;
    uint16_t count;
  };
  // The second case writes 16 bytes up to the end of its segment and 16 from its start. The third
  // runs from 9FFF8h to A0007h, so its last 8 bytes fall into the video window. The fourth puts
  // one byte at FFFFFh and the other 16 from F0000h on. A count of 0 must write nothing.
  for (const Case c :
       {Case{{0x2000, 0x10}, 0x100}, Case{{0x3000, 0xFFF0}, 0x20}, Case{{0x9FFF, 0x0008}, 0x10},
        Case{{0xF000, 0xFFFF}, 0x11}, Case{{0x1000, 0}, 0}}) {
    SCOPED_TRACE(testing::Message() << c.at.segment << ":" << c.at.offset << " +" << c.count);
    pc::Machine filled;
    pc::Machine by_bytes;
    filled.FillBlock(c.at, c.count, 0xC7);
    for (uint16_t i = 0; i < c.count; ++i) by_bytes.WriteByte(c.at + i, 0xC7);
    EXPECT_TRUE(
        std::equal(filled.memory().begin(), filled.memory().end(), by_bytes.memory().begin()));
  }
}

// Rows are copied in overlapping pieces: every size, short of a row, a row and
// longer, lands exactly in its bytes, both ways.
TEST(MemoryTest, BlocksOfEverySizeCopyExactlyTheirBytes) {
  pc::Machine m;
  constexpr uint8_t kGuard = 0xEE;
  const FarPtr at{0x3000, 0x0100};
  for (size_t n = 0; n <= 80; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(n);
    // The pattern depends on the size as well: the same position differs by 7 from one size to the
    // next, and within a block of up to 80 bytes no value comes twice. A byte copied from the
    // wrong place in the block therefore shows.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(n * 7 + i);
    // Lays guards from 8 bytes before the block to 91 after its start, past the longest block of
    // 80. For i below 8 the cast wraps: i = 0 adds FFF8h, which is -8 within the segment.
    for (uint16_t i = 0; i < 100; ++i) m.WriteByte(at + static_cast<uint16_t>(i - 8), kGuard);
    m.WriteBlock(at, data);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(m.ReadByte(at + static_cast<uint16_t>(i)), data[i]);
    // Adding FFFFh steps back one byte, to the guard just before the block.
    EXPECT_EQ(m.ReadByte(at + static_cast<uint16_t>(0xFFFF)), kGuard);
    EXPECT_EQ(m.ReadByte(at + static_cast<uint16_t>(n)), kGuard);
    std::vector<uint8_t> out(n + 2, kGuard);
    m.ReadBlock(at, std::span(out).subspan(1, n));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end() - 1), data);
    EXPECT_EQ(out.front(), kGuard);
    EXPECT_EQ(out.back(), kGuard);
  }
}

// A block is read in place only where ReadBlock would copy it straight from
// memory; the bytes there are the ones ReadBlock gives.
TEST(MemoryTest, PlainBytesAreWhereReadBlockCopiesStraightFromMemory) {
  pc::Machine m;
  struct Case {
    const char* name;
    FarPtr at;
    uint16_t count;
    bool plain;
  };
  // The window begins at A0000h. 16 bytes from 9FFF:0000 end at 9FFFFh, just below it, while from
  // 9FFF:0008 they end at A0007h and get no pointer. FFFF:0008 would run from FFFF8h past FFFFFh,
  // where addresses wrap to 0, so its bytes are not consecutive in memory. An empty block gets
  // null too, so a null pointer does not by itself mean that the block is out of reach.
  const Case cases[] = {
      {"a row", {0x3000, 0x0100}, 14, true},
      {"up to the video window", {0x9FFF, 0x0000}, 16, true},
      {"empty", {0x3000, 0x0100}, 0, false},
      {"wrapping its offset", {0x3000, 0xFFF8}, 16, false},
      {"reaching the video window", {0x9FFF, 0x0008}, 16, false},
      {"above the video window", {0xB800, 0x0000}, 16, true},
      {"across the end of the first megabyte", {0xFFFF, 0x0008}, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t i = 0; i < c.count; ++i) m.WriteByte(c.at + i, static_cast<uint8_t>(i + 1));
    const uint8_t* const bytes = m.PlainBytes(c.at, c.count);
    EXPECT_EQ(bytes != nullptr, c.plain);
    if (bytes == nullptr) continue;
    std::vector<uint8_t> copied(c.count);
    m.ReadBlock(c.at, copied);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.count), copied);
  }
}

// Two words are pushed, CS first and then the return offset, so SP goes from 0100h to 00FCh and
// the caller's CS is found at SP + 2. The return takes both off again. BX keeps what the routine
// put there, since the call does not save it.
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

// Vector n is the far pointer at 4 * n in memory: for 2Fh that is BCh, which holds 10 00 00 09 for
// 0900:0010.
TEST(ControlTest, InterruptsGoThroughTheVectorTableAndCanChain) {
  pc::Machine m;
  m.regs().ss = 0x5000;
  m.regs().sp = 0x0100;
  std::vector<int> order;
  m.PlaceRoutine({0x0070, 0x0000}, [&](pc::Cpu&) { order.push_back(1); });
  m.SetInterruptVector(0x2F, {0x0070, 0x0000});
  // A resident program hooks the vector and chains to the previous handler.
  const FarPtr previous = m.InterruptVector(0x2F);
  // previous is captured by value, as it was before the hook was set; reading the vector inside
  // the routine would find the hook itself and chain to it without end.
  m.PlaceRoutine({0x0900, 0x0010}, [&, previous](pc::Cpu& cpu) {
    order.push_back(2);
    // A jump, not a call: the first handler then returns on the one frame of the INT, which is why
    // SP is back at 0100h at the end.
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
  // With SP 0004h the pushes leave SP at 0002h, 0000h and FFFEh, so the lowest value is 0. With SP
  // 0 they go to FFFEh, FFFCh and FFFAh, and 0, the SP at the reset, stays the lowest. At
  // FFFF:0012 the first push lies at linear 100000h, which wraps to 0, while the other two lie
  // just below the top: the frame is split between both ends of memory.
  const Case cases[] = {
      {"inside the segment", 0x5000, 0x0100, 0x00FA},
      {"wrapping below offset 0", 0x5000, 0x0004, 0x0000},
      {"starting at the top of the segment", 0x5000, 0x0000, 0x0000},
      {"across the end of the address space", 0xFFFF, 0x0012, 0x000C},
      {"above the video window", 0xC000, 0x0100, 0x00FA},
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
        // The cast wraps the offset within the stack segment: with SP at FFFEh the second word is
        // at 0000h.
        frame[i] = cpu.ReadWord({cpu.regs().ss, static_cast<uint16_t>(cpu.regs().sp + 2 * i)});
      }
    });
    m.SetInterruptVector(0x21, {0x0070, 0});
    // The first call finds the route and the frame's place, the second uses them.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // Cleared, so that the second pass cannot succeed on what the first one read.
      frame = {};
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
}

// IRET takes CS from the frame as the handler left it, wherever the handler
// left SS:SP, on the inline path (a stack below the video window, the second
// call) and on the general one alike.
TEST(ControlTest, TheReturnFromAnInterruptTakesCsFromTheFrame) {
  // The handler may copy the frame and point SS:SP at the copy; the return has to use SS:SP as
  // they are then, not as the INT left them.
  struct Case {
    const char* name;
    uint16_t ss;
    FarPtr moved_to;  // where the handler moves the frame and the stack; nil: nowhere
  };
  const Case cases[] = {
      {"below the video window", 0x5000, {}},
      {"across the end of the address space", 0xFFFF, {}},
      {"above the video window", 0xC000, {}},
      {"moved elsewhere below the video window", 0x5000, {0x6000, 0x0100}},
      {"moved within its segment", 0x5000, {0x5000, 0x0040}},
      {"moved above the video window", 0x5000, {0xC000, 0x0100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pc::Machine m;
    m.regs().ss = c.ss;
    m.PlaceRoutine({0x0070, 0}, [&c](pc::Cpu& cpu) {
      pc::Registers& r = cpu.regs();
      if (!c.moved_to.IsNil()) {
        const FarPtr frame = r.ss_sp();
        for (uint16_t i = 0; i < 6; i += 2) cpu.WriteWord(c.moved_to + i, cpu.ReadWord(frame + i));
        r.ss = c.moved_to.segment;
        r.sp = c.moved_to.offset;
      }
      // Overwrites CS in the frame, one word above the return offset. 4321h differs from the
      // caller's 1234h, so a return that restored a remembered CS would show.
      cpu.WriteWord({r.ss, static_cast<uint16_t>(r.sp + 2)}, 0x4321);
      // The caller must see this carry: the return does not put back the flag from before the
      // call, so a handler can report through it.
      r.carry = true;
    });
    m.SetInterruptVector(0x21, {0x0070, 0});
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // Set again for each pass, since a handler that moved the stack leaves SS elsewhere.
      m.regs().ss = c.ss;
      m.regs().sp = 0x0012;
      m.regs().cs = 0x1234;
      m.regs().carry = false;
      m.Int(0x21);
      EXPECT_EQ(m.regs().cs, 0x4321);
      EXPECT_EQ(m.regs().ss, c.moved_to.IsNil() ? c.ss : c.moved_to.segment);
      // The return takes 6 bytes off wherever the frame lies: a frame moved to offset 0100h leaves
      // SP at 0106h, one at 0040h leaves 0046h.
      EXPECT_EQ(m.regs().sp, c.moved_to.IsNil() ? 0x0012 : c.moved_to.offset + 6);
      EXPECT_TRUE(m.regs().carry);
    }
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

// A resident program hooks a vector, the platform places and removes code:
// each call goes where the vector and the routines lead at that moment.
TEST(ControlTest, EachCallGoesWhereTheVectorAndTheRoutinesLeadAtThatMoment) {
  pc::Machine m;
  m.regs().ss = 0x5000;
  m.regs().sp = 0x0100;
  std::vector<std::string> calls;
  const FarPtr dos{0x0070, 0x0000};
  const FarPtr hook{0x2000, 0x0010};
  m.PlaceRoutine(dos, [&](pc::Cpu&) { calls.push_back("dos"); });
  m.SetInterruptVector(0x21, dos);
  m.Int(0x21);
  m.PlaceRoutine(hook, [&](pc::Cpu& cpu) {
    calls.push_back("hook");
    cpu.FarJump(dos);
  });
  // The routine found by the first INT must not be used again: the vector now leads to the hook,
  // which chains on to dos, so this call adds two entries.
  m.SetInterruptVector(0x21, hook);
  m.Int(0x21);
  EXPECT_EQ(calls, (std::vector<std::string>{"dos", "hook", "dos"}));

  // Replaced in place by a plain function; the same linear address by another
  // segment reaches it too.
  struct Counter {
    int calls = 0;
    // NativeRoutine carries a plain function and a pointer to the object it works on, so counter
    // has to live as long as the routine can be called.
    static void Count(void* self, pc::Cpu&) { ++static_cast<Counter*>(self)->calls; }
  } counter;
  m.PlaceRoutine(hook, pc::NativeRoutine{&Counter::Count, &counter});
  m.Int(0x21);
  // 2001:0000 and 2000:0010 are both linear 20010h: a routine is found by its linear address, not
  // by the segment and offset it was placed with.
  m.SetInterruptVector(0x21, {0x2001, 0x0000});
  m.Int(0x21);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_THROW(m.PlaceRoutine(hook, pc::NativeRoutine{}), pc::MachineFault);

  // Removed: its neighbour stays, the vector now leads nowhere.
  const FarPtr neighbour = hook + 1;
  m.PlaceRoutine(neighbour, [&](pc::Cpu&) { calls.push_back("neighbour"); });
  m.RemoveRoutine(hook);
  EXPECT_FALSE(m.HasRoutine(hook));
  EXPECT_TRUE(m.HasRoutine(neighbour));
  EXPECT_THROW(m.Int(0x21), pc::MachineFault);
  EXPECT_THROW(m.FarCall(hook + 2), pc::MachineFault);
  m.FarCall(neighbour);

  // Unhooked.
  m.regs().sp = 0x0100;
  m.SetInterruptVector(0x21, dos);
  m.Int(0x21);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"dos", "hook", "dos", "neighbour", "dos"}));
}

// An INT through a vector whose routine it found before goes the inline way;
// whatever changed since must be seen there as on the general path.
TEST(ControlTest, AnInterruptSeesWhatChangedSinceTheLastThroughItsVector) {
  using Log = std::vector<std::string>;
  constexpr uint16_t kPort = 0x100;
  const FarPtr dos{0x0070, 0x0000};
  struct Case {
    const char* name;
    // What happens between the first two calls, which make the route known, and the last two,
    // which must notice the change.
    std::function<void(pc::Machine&, Log&)> change;
    Log expected;  // of the two calls after the change; "returned" ends a traced one
  };
  const auto logs = [](Log& log, const char* text) {
    return [&log, text](pc::Cpu&) { log.push_back(text); };
  };
  const auto port_sink = [](Log& log) {
    return [&log](const pc::TraceEvent& e) {
      if (e.kind == pc::TraceEvent::Kind::kPortWrite) log.push_back("port");
    };
  };
  const Case cases[] = {
      {"nothing", [](pc::Machine&, Log&) {}, {"dos", "dos"}},
      {"the table written as memory",
       [&](pc::Machine& m, Log& log) {
         m.PlaceRoutine({0x0080, 0x0004}, logs(log, "other"));
         // Vector 21h lies at 4 * 21h = 84h, the offset first and the segment at 86h. These are
         // plain memory writes, not SetInterruptVector, and must count just the same.
         m.WriteWord({0, 0x84}, 0x0004);
         m.WriteWord({0, 0x86}, 0x0080);
       },
       {"other", "other"}},
      {"the same address by another segment",
       [](pc::Machine& m, Log&) {
         // 0000:0700 is linear 700h, as is 0070:0000, so the calls still reach dos.
         m.SetInterruptVector(0x21, {0x0000, 0x0700});
       },
       {"dos", "dos"}},
      {"another routine placed at the address",
       [&](pc::Machine& m, Log& log) { m.PlaceRoutine(dos, logs(log, "new")); },
       {"new", "new"}},
      {"the routine removed",
       [&](pc::Machine& m, Log&) { m.RemoveRoutine(dos); },
       {"fault", "fault"}},
      {"tracing switched on after a port write",
       [&](pc::Machine& m, Log& log) {
         // The write is recorded here but reaches the sink during the next INT, before the routine
         // runs; hence port comes before dos in the first call and is absent from the second.
         m.SetTraceSink(port_sink(log));
         m.Out(kPort, 1);
       },
       {"port", "dos", "returned", "dos", "returned"}},
      {"a routine that switches tracing on and writes a port",
       [&](pc::Machine& m, Log& log) {
         // The call begins untraced and tracing starts inside it. The port write is recorded
         // before the routine logs its own word, yet reaches the sink after the routine ends and
         // before the INT returns, so the log reads tracing, port, returned.
         m.PlaceRoutine(dos, [&m, &log, port_sink](pc::Cpu& cpu) {
           m.SetTraceSink(port_sink(log));
           cpu.Out(kPort, 1);
           log.push_back("tracing");
         });
       },
       {"tracing", "port", "returned", "tracing", "port", "returned"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pc::Machine m;
    m.regs().ss = 0x5000;
    Log log;
    m.PlaceRoutine(dos, logs(log, "dos"));
    m.SetInterruptVector(0x21, dos);
    const auto call = [&] {
      // Set before each INT, because one that ends in a fault need not bring SP back.
      m.regs().sp = 0x0100;
      try {
        m.Int(0x21);
        // What a routine recorded is handed over before the INT returns.
        if (m.tracing()) log.push_back("returned");
      } catch (const pc::MachineFault&) {
        log.push_back("fault");
      }
    };
    // The first call finds the route and the second uses the one found; without both, the change
    // would not be tried against a remembered route.
    call();
    call();
    ASSERT_EQ(log, (Log{"dos", "dos"}));
    log.clear();
    c.change(m, log);
    call();
    call();
    EXPECT_EQ(log, c.expected);
    // The sink refers to log, which is declared after m and so destroyed before it; m must not be
    // left holding that reference.
    m.SetTraceSink(nullptr);
  }
}

TEST(ControlTest, StackLowWaterShowsTheDeepestFrame) {
  pc::Machine m;
  m.regs().ss = 0x5000;
  m.regs().sp = 0x1000;
  // The frame gives its space back when the object goes out of scope, so SP returns to 1000h and
  // the low-water mark alone still shows the depth: 1000h - 106h = 0EFAh.
  m.PlaceRoutine({0x2000, 0}, [](pc::Cpu& cpu) { pc::StackFrame frame(cpu, 256); });
  m.ResetStackLowWater();
  m.FarCall({0x2000, 0});
  // return address (4), saved BP (2), frame (256)
  EXPECT_EQ(0x1000 - m.stack_low_water(), 4 + 2 + 256);
  EXPECT_EQ(m.regs().sp, 0x1000);
}

// Planar video with two planes behind an index and a data port: register 2 of
// the file chooses the planes, bit k of its value enabling plane k.
struct TwoPlaneDevice : pc::PortDevice, pc::VideoReader {
  static constexpr uint16_t kIndexPort = 0x3C4, kDataPort = 0x3C5;
  static constexpr uint16_t kPorts[] = {kIndexPort, kDataPort};
  // Index of the register that selects planes. The machine is told of it when the file is wired
  // and latches the planes on writes to it.
  static constexpr uint8_t kSelect = 2;
  std::array<std::array<pc::DeviceByte, 0x10000>, 2> planes{};
  pc::DeviceByte index{0};
  // The select register starts at 1, so plane 0 is enabled before any write to the ports.
  std::array<pc::DeviceByte, 3> registers{pc::DeviceByte{0}, pc::DeviceByte{0}, pc::DeviceByte{1}};
  pc::DeviceByte elsewhere{};
  // Pointers into this object's own members, as in targets below; a copy of the device would still
  // point at the original, so it must be used where it was built.
  std::array<pc::DeviceByte*, 256> by_index{};
  // The planes for each possible value of the select register, worked out beforehand. With 256
  // entries no byte can index past the end.
  std::array<pc::PlaneTarget, 256> targets{};

  TwoPlaneDevice() {
    for (size_t i = 0; i < by_index.size(); ++i) {
      by_index[i] = i < registers.size() ? &registers[i] : &elsewhere;
    }
    for (size_t v = 0; v < targets.size(); ++v) {
      pc::PlaneTarget& t = targets[v];
      // Bits above bit 1 are ignored, so F2h selects the same plane as 2. For 3 the entry has mask
      // 3, count 2 and both planes; for 0 it has none.
      t.mask = static_cast<uint8_t>(v & 3);
      for (size_t k = 0; k < 2; ++k) {
        if (v & (1u << k)) t.planes[t.count++] = planes[k].data();
      }
      if (t.count == 1) t.single = t.planes[0];
    }
  }
  void Attach(pc::Machine& m) {
    // Ports first: wiring is refused for ports the device does not own. The current select value
    // goes along with the video, so the planes are right before the first port write.
    m.AttachPorts(kPorts, this);
    m.WireRegisterFile({kIndexPort, kDataPort, &index, by_index, kSelect});
    m.AttachVideo(this, targets, static_cast<uint8_t>(registers[kSelect]));
  }
  void Detach(pc::Machine& m) {
    m.DetachVideo(this);
    m.DetachPorts(kPorts, this);
  }
  uint8_t InByte(uint16_t port) override {
    return static_cast<uint8_t>(port == kIndexPort ? index
                                                   : *by_index[static_cast<uint8_t>(index)]);
  }
  // Reads come from plane 1 alone, so a test that wants to see a value through the window has to
  // put it there.
  uint8_t ReadVideo(uint16_t offset) override { return static_cast<uint8_t>(planes[1][offset]); }
  std::array<uint8_t, 2> At(uint16_t offset) const {
    return {static_cast<uint8_t>(planes[0][offset]), static_cast<uint8_t>(planes[1][offset])};
  }
};

TEST(MemoryTest, TheVideoWindowReachesTheDeviceNotMemory) {
  pc::Machine m;
  TwoPlaneDevice device;
  device.Attach(m);
  m.WriteByte({0xA000, 0x2300}, 0x77);
  m.WriteByte({0xA230, 0x0000}, 0x66);  // the same linear address by another segment
  // 66h replaced 77h at offset 2300h, as A000:2300 and A230:0000 are both A2300h. Plane 1 is still
  // 0, since the select register starts at 1.
  EXPECT_EQ(device.At(0x2300), (std::array<uint8_t, 2>{0x66, 0}));
  EXPECT_EQ(m.memory()[0xA2300], 0);
  device.planes[1][0x10] = pc::DeviceByte{0x5A};
  EXPECT_EQ(m.ReadByte({0xA000, 0x10}), 0x5A);
}

TEST(PortsTest, WritesLandInTheWiredRegistersAndReadsAskTheOwner) {
  pc::Machine m;
  TwoPlaneDevice device;
  device.Attach(m);
  std::vector<pc::TraceEvent> trace;
  m.SetTraceSink([&](const pc::TraceEvent& e) { trace.push_back(e); });
  m.Out(0x3C4, 0x01);
  m.Out(0x3C5, 0x42);
  m.Out(0x3D4, 0x01);  // nobody owns it: the write is lost
  EXPECT_EQ(static_cast<uint8_t>(device.index), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(device.registers[1]), 0x42);
  EXPECT_EQ(m.In(0x3C5), 0x42);
  EXPECT_EQ(m.In(0x3D5), 0xFF);
  const std::vector<pc::TraceEvent> expected = {
      {pc::TraceEvent::Kind::kPortWrite, 0x3C4, 0x01, 0, 0},
      {pc::TraceEvent::Kind::kPortWrite, 0x3C5, 0x42, 0, 0},
      {pc::TraceEvent::Kind::kPortWrite, 0x3D4, 0x01, 0, 0},
  };
  EXPECT_EQ(trace, expected);  // the port read handed them over
  m.SetTraceSink(nullptr);
  m.Out(0x3C4, 0x02);
  EXPECT_EQ(trace.size(), 3u);
}

// Answers with the low byte of the port; it serves as another owner for a port that a refused
// attach must have left free.
struct RecordingOwner : pc::PortDevice {
  uint8_t InByte(uint16_t port) override { return static_cast<uint8_t>(port); }
};

TEST(PortsTest, APortOutsideTheRangeIsAFaultNamingIt) {
  pc::Machine m;
  TwoPlaneDevice device;
  struct Case {
    const char* name;
    std::function<void()> access;
    const char* port;
  };
  // The first port is in range and free, the second is out of range, so a partial attach would
  // leave 3C4h taken.
  const uint16_t beyond[] = {0x3C4, 0x400};
  const Case cases[] = {
      {"write", [&] { m.Out(0x400, 1); }, "0400h"},
      {"read", [&] { m.In(0xFFFF); }, "FFFFh"},
      {"attach", [&] { m.AttachPorts(beyond, &device); }, "0400h"},
      {"wire",
       [&] {
         // Nothing is attached, so 3C4h has no owner either; the fault still has to name 1000h,
         // the port out of range.
         m.WireRegisterFile({0x3C4, 0x1000, &device.index, device.by_index});
       },
       "1000h"},
  };
  for (const bool traced : {false, true}) {
    if (traced) m.SetTraceSink([](const pc::TraceEvent&) {});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (traced ? ", traced" : ""));
      try {
        c.access();
        ADD_FAILURE() << "expected a fault";
      } catch (const pc::MachineFault& fault) {
        EXPECT_NE(std::string(fault.what()).find(c.port), std::string::npos) << fault.what();
      }
    }
  }
  // A refused attach takes none of its ports.
  const uint16_t own[] = {0x3C4};
  RecordingOwner other;
  EXPECT_NO_THROW(m.AttachPorts(own, &other));
}

TEST(PortsTest, ASecondOwnerIsRefusedUntilTheFirstDetaches) {
  pc::Machine m;
  TwoPlaneDevice first, second;
  first.Attach(m);
  // 3CEh is free and 3C5h belongs to first. The free one is listed before the taken one, so an
  // attach that took ports as it went would hold 3CEh when it failed.
  const uint16_t overlapping[] = {0x3CE, 0x3C5};
  try {
    m.AttachPorts(overlapping, &second);
    FAIL() << "expected a fault";
  } catch (const pc::MachineFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("03C5h"), std::string::npos) << fault.what();
  }
  EXPECT_EQ(m.In(0x3CE), 0xFF);  // not taken by the refused attach
  EXPECT_THROW(second.Attach(m), pc::MachineFault);
  m.DetachPorts(overlapping, &second);  // owns none of them: changes nothing
  m.Out(0x3C4, 1);
  m.Out(0x3C5, 9);
  EXPECT_EQ(static_cast<uint8_t>(first.registers[1]), 9);

  first.Detach(m);
  m.Out(0x3C5, 10);  // floats now
  // The index is still 1, so a port that was still wired would have put 10 here.
  EXPECT_EQ(static_cast<uint8_t>(first.registers[1]), 9);
  EXPECT_EQ(m.In(0x3C4), 0xFF);
  second.Attach(m);
  m.Out(0x3C4, 1);
  m.Out(0x3C5, 11);
  EXPECT_EQ(static_cast<uint8_t>(second.registers[1]), 11);
}

// Traced or not, the same writes reach the same planes and registers.
TEST(PlanarVideoTest, WritesReachThePlanesLatchedAtTheLastSelectWrite) {
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    pc::Machine m;
    TwoPlaneDevice device;
    device.Attach(m);
    std::vector<pc::TraceEvent> trace;
    if (traced) m.SetTraceSink([&](const pc::TraceEvent& e) { trace.push_back(e); });
    // The select register's value from before the attach holds until it is written.
    m.WriteByte({0xA000, 0x10}, 0x11);
    EXPECT_EQ(device.At(0x10), (std::array<uint8_t, 2>{0x11, 0}));
    m.Out(0x3C4, 2);
    // 0 reaches no plane, 1 and 2 one each, 3 both, and F2h plane 1, as the upper bits do not
    // count. Each value writes at an offset of its own, 100h + value, where both planes are still
    // 0.
    for (int value : {0x00, 0x01, 0x02, 0x03, 0xF2}) {
      const auto offset = static_cast<uint16_t>(0x100 + value);
      m.Out(0x3C5, static_cast<uint8_t>(value));
      m.WriteByte({0xA000, offset}, 0xA5);
      for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(device.At(offset)[k], (value >> k) & 1 ? 0xA5 : 0)
            << "value " << value << " plane " << k;
      }
    }
    EXPECT_EQ(static_cast<uint8_t>(device.registers[2]), 0xF2);
    // Another register of the file, or an index with none, keeps the latched planes.
    m.Out(0x3C4, 1);
    m.Out(0x3C5, 0x01);
    m.Out(0x3C4, 7);
    m.Out(0x3C5, 0x01);
    m.WriteByte({0xA000, 0x20}, 0x5A);
    EXPECT_EQ(device.At(0x20), (std::array<uint8_t, 2>{0, 0x5A}));
    EXPECT_EQ(static_cast<uint8_t>(device.registers[1]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(device.elsewhere), 0x01);
    EXPECT_EQ(m.In(0x3C5), 0x01);
    // The port read above has handed over the events, the last video write included. Mask 1 in the
    // first event stands for plane 0, mask 2 in the last for plane 1.
    if (traced) {
      ASSERT_FALSE(trace.empty());
      // Each video write names the planes it reached.
      EXPECT_EQ(trace.front(),
                (pc::TraceEvent{pc::TraceEvent::Kind::kVideoWrite, 0x10, 0x11, 0x01, 0}));
      EXPECT_EQ(trace.back(),
                (pc::TraceEvent{pc::TraceEvent::Kind::kVideoWrite, 0x20, 0x5A, 0x02, 0}));
    }
  }
}

TEST(PlanarVideoTest, DetachingLeavesTheWindowFloatingAndFreeForAnother) {
  pc::Machine m;
  TwoPlaneDevice device;
  device.Attach(m);
  device.Detach(m);
  // With no device the write is lost, not kept in memory, and the read floats to FFh.
  m.WriteByte({0xA000, 0x30}, 0x77);
  EXPECT_EQ(device.At(0x30), (std::array<uint8_t, 2>{0, 0}));
  EXPECT_EQ(m.ReadByte({0xA000, 0x30}), 0xFF);
  EXPECT_EQ(m.memory()[0xA0030], 0);
  TwoPlaneDevice other;
  other.Attach(m);
  m.WriteByte({0xA000, 0x30}, 0x77);
  EXPECT_EQ(other.At(0x30), (std::array<uint8_t, 2>{0x77, 0}));
  TwoPlaneDevice third;
  EXPECT_THROW(m.AttachVideo(&third, third.targets, 0), pc::MachineFault);
}

TEST(PlanarVideoTest, WiringPortsTheDeviceDoesNotOwnIsRefused) {
  pc::Machine m;
  TwoPlaneDevice device;
  // Nothing is attached yet, so neither port is the device's; ownership comes from AttachPorts,
  // not from the pointers passed here.
  EXPECT_THROW(m.WireRegisterFile({0x3C4, 0x3C5, &device.index, device.by_index, 2}),
               pc::MachineFault);
  device.Attach(m);
  EXPECT_THROW(m.WireRegisterFile({0x3C4, 0x3C5, &device.index, device.by_index}),
               pc::MachineFault);  // wired already
}

// Port and video writes reach the sink when control leaves the inline paths,
// in order with the events the platform traces itself.
TEST(TraceTest, WritesReachTheSinkInOrderAtTheNextPause) {
  pc::Machine m;
  TwoPlaneDevice device;
  device.Attach(m);
  m.regs().ss = 0x5000;
  m.regs().sp = 0x0100;
  std::vector<pc::TraceEvent> trace;
  m.SetTraceSink([&](const pc::TraceEvent& e) { trace.push_back(e); });
  const pc::TraceEvent dos{pc::TraceEvent::Kind::kDosCall, 0x3F00, 5, 14, 0x480};
  m.PlaceRoutine({0x0070, 0}, [&](pc::Cpu&) { m.Trace(dos); });
  m.SetInterruptVector(0x21, {0x0070, 0});
  m.PlaceRoutine({0x2000, 0}, [&](pc::Cpu& cpu) {
    // Waits in the buffer until the INT, and must be handed over before the handler traces its own
    // event.
    cpu.Out(0x3C4, 2);
    cpu.Int(0x21);
    cpu.Out(0x3C5, 1);
    cpu.WriteByte({0xA000, 7}, 0x33);
  });
  // No flush is needed before the check: the return from the far call hands over the last two
  // writes.
  m.FarCall({0x2000, 0});
  using Kind = pc::TraceEvent::Kind;
  const std::vector<pc::TraceEvent> expected = {
      {Kind::kPortWrite, 0x3C4, 2, 0, 0},
      dos,
      {Kind::kPortWrite, 0x3C5, 1, 0, 0},
      {Kind::kVideoWrite, 7, 0x33, 0x01, 0},
  };
  EXPECT_EQ(trace, expected);
}

TEST(TraceTest, ASinkThatThrowsLeavesTheTraceWorking) {
  pc::Machine m;
  TwoPlaneDevice device;
  device.Attach(m);
  std::vector<pc::TraceEvent> trace;
  bool refuse = true;
  m.SetTraceSink([&](const pc::TraceEvent& e) {
    // Throws on the one event of the first flush. That event is gone, and the trace goes on with
    // the writes made after it.
    if (refuse) throw std::runtime_error("sink full");
    trace.push_back(e);
  });
  m.Out(0x3C4, 1);
  EXPECT_THROW(m.FlushTrace(), std::runtime_error);
  refuse = false;
  m.Out(0x3C4, 2);
  m.WriteByte({0xA000, 5}, 0x44);
  m.FlushTrace();
  const std::vector<pc::TraceEvent> expected = {
      {pc::TraceEvent::Kind::kPortWrite, 0x3C4, 2, 0, 0},
      {pc::TraceEvent::Kind::kVideoWrite, 5, 0x44, 0x01, 0},
  };
  EXPECT_EQ(trace, expected);
}

TEST(TraceTest, MoreWritesThanTheBufferKeepsIsAFault) {
  pc::Machine m;
  TwoPlaneDevice device;
  device.Attach(m);
  size_t events = 0;
  m.SetTraceSink([&](const pc::TraceEvent&) { ++events; });
  // The loop makes one write more than the buffer keeps. The flush has to throw, yet the events
  // that did fit still reach the sink.
  for (uint32_t i = 0; i <= pc::Machine::kTraceBufferEvents; ++i) m.Out(0x3C4, 1);
  EXPECT_THROW(m.FlushTrace(), pc::MachineFault);
  EXPECT_EQ(events, pc::Machine::kTraceBufferEvents);
  // Turning the trace off afterwards is no fault: nothing is left to hand over.
  EXPECT_NO_THROW(m.SetTraceSink(nullptr));
}

}  // namespace

// A burst makes the same writes as the Cpu, whatever they are: the same planes,
// registers, index, latched planes, memory and trace as the writes made one by
// one outside a burst.
struct BusStep {
  bool out;  // a port write, else a memory write
  // The port for a port write, which leaves offset unused, or the segment of a memory write.
  uint16_t port_or_segment;
  uint16_t offset;
  uint8_t value;
};

std::vector<BusStep> Steps(std::initializer_list<BusStep> steps) { return steps; }

struct BurstCase {
  const char* name;
  // The port the burst is opened for; the steps may write to other ports as well.
  uint16_t burst_port;
  uint8_t index_before;
  std::vector<BusStep> steps;
  // The values the burst is told to expect. They are no limit: BothPlanesAndNone writes 3, 0 and
  // F2h under the default 1, 2.
  pc::BurstValues announced = {1, 2};
};

// A template, so the same steps run on the Machine itself and on whatever bus Burst hands its
// callback.
template <class Bus>
void RunSteps(Bus& bus, const std::vector<BusStep>& steps) {
  for (const BusStep& step : steps) {
    if (step.out) {
      bus.Out(step.port_or_segment, step.value);
    } else {
      bus.WriteByte({step.port_or_segment, step.offset}, step.value);
    }
  }
}

struct BusState {
  std::array<std::array<uint8_t, 2>, 4> at;  // the planes at the offsets the cases write
  std::array<uint8_t, 3> registers;
  uint8_t index, elsewhere, memory, after;  // after: the planes a write after the run reaches
  std::vector<pc::TraceEvent> trace;
  bool operator==(const BusState&) const = default;
};

// The last mode turns tracing on between the two bursts, so the second cannot go on as the
// untraced first did.
enum class Tracing { kNever, kAlways, kFromTheSecondRun };

// The steps twice, so that the second burst meets what the first left: the
// routing it checked, or a change to it.
BusState RunCase(const BurstCase& c, bool in_burst, Tracing tracing) {
  pc::Machine m;
  TwoPlaneDevice device;
  device.Attach(m);
  BusState state{};
  const auto trace = [&] {
    m.SetTraceSink([&](const pc::TraceEvent& e) { state.trace.push_back(e); });
  };
  if (tracing == Tracing::kAlways) trace();
  m.Out(TwoPlaneDevice::kIndexPort, c.index_before);
  for (int run = 0; run < 2; ++run) {
    if (run == 1 && tracing == Tracing::kFromTheSecondRun) trace();
    if (in_burst) {
      pc::Burst(m, c.burst_port, c.announced, [&](auto& bus) { RunSteps(bus, c.steps); });
    } else {
      RunSteps(m, c.steps);
    }
  }
  // Made outside the burst, at an offset the cases leave alone: it shows which planes the run left
  // latched.
  m.WriteByte({0xA000, 0xFF}, 0xEE);
  m.FlushTrace();
  for (size_t i = 0; i < state.at.size(); ++i) state.at[i] = device.At(static_cast<uint16_t>(i));
  for (size_t i = 0; i < state.registers.size(); ++i) {
    state.registers[i] = static_cast<uint8_t>(device.registers[i]);
  }
  state.index = static_cast<uint8_t>(device.index);
  state.elsewhere = static_cast<uint8_t>(device.elsewhere);
  state.memory = m.memory()[0x12345];
  // Bit 0 stands for plane 0 and bit 1 for plane 1, so EEh in plane 1 alone gives 2. The shift
  // binds tighter than the or.
  state.after =
      static_cast<uint8_t>((device.At(0xFF)[0] == 0xEE) | (device.At(0xFF)[1] == 0xEE) << 1);
  return state;
}

class BurstTest : public testing::TestWithParam<BurstCase> {};

TEST_P(BurstTest, MakesTheSameWritesAsTheCpu) {
  const BurstCase& c = GetParam();
  for (const Tracing tracing : {Tracing::kNever, Tracing::kAlways, Tracing::kFromTheSecondRun}) {
    SCOPED_TRACE(static_cast<int>(tracing));
    // The writes without a burst give the expected state, so the cases list no results of their
    // own; the tracing mode has to be the same for both.
    const BusState one_by_one = RunCase(c, false, tracing);
    EXPECT_EQ(RunCase(c, true, tracing), one_by_one);
  }
}

constexpr uint16_t kIndex = TwoPlaneDevice::kIndexPort, kData = TwoPlaneDevice::kDataPort;

// The second run can differ from the first. TheIndexMovesAwayAndBack ends with index 9, so when
// its steps start again the first data write goes to elsewhere and plane 1 stays latched: 77h, in
// plane 0 after the first run, then lands in plane 1 too. In AnotherSegmentAndMemory, 9FF0:0100 is
// linear A0000h and so offset 0 of the window, while 1234:0005 is ordinary memory at 12345h and
// port 3D4h has no owner.
INSTANTIATE_TEST_SUITE_P(
    Bursts, BurstTest,
    testing::Values(
        BurstCase{"OnePlaneAtATime", kData, 2,
                  Steps({{true, kData, 0, 1},
                         {false, 0xA000, 0, 0x11},
                         {true, kData, 0, 2},
                         {false, 0xA000, 0, 0x22},
                         {true, kData, 0, 1},
                         {false, 0xA000, 1, 0x33}})},
        BurstCase{"BothPlanesAndNone", kData, 2,
                  Steps({{true, kData, 0, 3},
                         {false, 0xA000, 0, 0x44},
                         {true, kData, 0, 0},
                         {false, 0xA000, 1, 0x55},
                         {true, kData, 0, 0xF2},
                         {false, 0xA000, 2, 0x66}})},
        BurstCase{"TheIndexMovesAwayAndBack", kData, 2,
                  Steps({{true, kData, 0, 1},
                         {true, kIndex, 0, 1},
                         {true, kData, 0, 2},
                         {false, 0xA000, 0, 0x77},
                         {true, kIndex, 0, 2},
                         {true, kData, 0, 2},
                         {false, 0xA000, 1, 0x78},
                         {true, kIndex, 0, 9},
                         {true, kData, 0, 0x5A}})},
        BurstCase{"AnotherSegmentAndMemory", kData, 2,
                  Steps({{true, kData, 0, 2},
                         {false, 0xA000 - 0x10, 0x100, 0x79},
                         {false, 0x1234, 0x5, 0x7A},
                         {true, 0x3D4, 0, 0x7B},
                         {false, 0xA000, 3, 0x7C}})},
        BurstCase{"ARegisterThatChoosesNoPlanes", kData, 1,
                  Steps({{true, kData, 0, 2},
                         {false, 0xA000, 0, 0x7D},
                         {true, kIndex, 0, 2},
                         {true, kData, 0, 2},
                         {false, 0xA000, 1, 0x7E}})},
        BurstCase{"AnAnnouncedValueOfTwoPlanes",
                  kData,
                  2,
                  Steps({{true, kData, 0, 3},
                         {false, 0xA000, 0, 0x71},
                         {true, kData, 0, 1},
                         {false, 0xA000, 1, 0x72}}),
                  {1, 3}},
        BurstCase{"VideoWritesBeforeAnyPortWrite", kData, 2,
                  Steps({{false, 0xA000, 0, 0x73}, {true, kData, 0, 2}, {false, 0xA000, 1, 0x74}})},
        BurstCase{"TheIndexPortItself", kIndex, 2,
                  Steps({{true, kIndex, 0, 2}, {true, kData, 0, 2}, {false, 0xA000, 0, 0x7F}})}),
    testing_support::ByCaseName());
