// SPDX-License-Identifier: GPL-3.0-or-later
#include "msdos/int21_dispatch.h"

#include "dos_fixture.h"
#include "msdos/kernel.h"

namespace msdos_test {
namespace {

using Kind = pc::TraceEvent::Kind;
using Int21 = DosFixture;

// Issues DOS calls through interrupt 21h of a simulated machine and checks the registers, memory
// and trace events that come back. Most tests set up host files, make a few calls with the
// fixture's helpers and compare the replies. The later ones hook the interrupt vector, attach a
// trace sink or queue injected failures, since a read may be answered by a shortcut that has to
// respect them all. KeptReadsWorld runs one long script of calls twice, once with the shortcut
// defeated, and the two records must agree step by step.
TEST_F(Int21, VersionIsTheSetting) {
  Reply reply = Call(msdos::kGetVersion);
  EXPECT_FALSE(reply.carry);
  EXPECT_GE(reply.ax & 0xFF, 3);
  // The major number comes back in AL and the minor in AH, so version 2.11 reads as AX = 0B02h.
  dos.SetVersion(2, 11);
  reply = Call(msdos::kGetVersion);
  EXPECT_EQ(reply.ax & 0xFF, 2);
  EXPECT_EQ(reply.ax >> 8, 11);
}

TEST_F(Int21, FunctionsNotServedAnswerInvalidFunction) {
  for (const uint8_t function : std::initializer_list<uint8_t>{0x00, 0x19, 0x4B, 0x99, 0xFF}) {
    const Reply reply = Call(function, 0, 0x1234);
    EXPECT_TRUE(reply.carry) << int{function};
    EXPECT_EQ(reply.ax, msdos::kInvalidFunction) << int{function};
    // BX goes in as 1234h and must come out the same: a refused call reports through carry and AX
    // and leaves this register alone.
    EXPECT_EQ(reply.bx, 0x1234);
  }
}

TEST_F(Int21, InterruptVectorsSetAndGet) {
  // Setting takes the vector number in AL and the handler in DS:DX, here 1234:5678, while getting
  // returns it in ES:BX. Call's last two arguments are therefore offset, then segment, the reverse
  // of the order in FarPtr.
  const Reply set = Call(msdos::kSetVector, 0x60, 0, 0, 0x5678, 0x1234);
  EXPECT_FALSE(set.carry);
  EXPECT_EQ(machine.InterruptVector(0x60), (pc::FarPtr{0x1234, 0x5678}));
  const Reply get = Call(msdos::kGetVector, 0x60);
  EXPECT_EQ(get.es, 0x1234);
  EXPECT_EQ(get.bx, 0x5678);
}

TEST_F(Int21, TheDefaultMultiplexHandlerLeavesEveryRegister) {
  pc::Registers& r = machine.regs();
  r.ax = 0xDFFF;
  r.bx = 1;
  r.cx = 2;
  r.dx = 3;
  r.es = 4;
  r.carry = true;
  // A copy is needed because r refers to the live registers; comparing through a second reference
  // would compare them with themselves. Carry is set beforehand so that a handler clearing it
  // would show up.
  const pc::Registers before = r;
  machine.Int(msdos::kMultiplexInterrupt);
  EXPECT_EQ(r, before);
  // A resident program can chain to it.
  const pc::FarPtr previous = machine.InterruptVector(msdos::kMultiplexInterrupt);
  EXPECT_TRUE(machine.HasRoutine(previous));
  EXPECT_LT(previous.segment, msdos::kFirstMcbSegment);
}

TEST_F(Int21, CurrentPspSetAndGet) {
  EXPECT_EQ(Call(msdos::kGetPsp).bx, dos.root_psp());
  EXPECT_EQ(Call(msdos::kGetPspAlias).bx, dos.root_psp());
  // The new PSP value belongs to no loaded process. The call takes it all the same, and the
  // consequence appears only when a handle is looked up.
  Call(msdos::kSetPsp, 0, 0x4321);
  EXPECT_EQ(dos.current_psp(), 0x4321);
  EXPECT_EQ(Call(msdos::kGetPspAlias).bx, 0x4321);
  // An unknown process has no handles.
  EXPECT_EQ(Write(1, "x").ax, msdos::kInvalidHandle);
  dos.SetCurrentPsp(dos.root_psp());
  EXPECT_EQ(Write(1, "x").ax, 1);
}

TEST_F(Int21, TraceRecordsEachCallAndItsReturn) {
  PutHostFile("A.DAT", "abc");
  std::vector<pc::TraceEvent> events;
  machine.SetTraceSink([&](const pc::TraceEvent& e) { events.push_back(e); });
  const pc::FarPtr name = PutName("C:\\A.DAT");
  Call(msdos::kOpenFile, 2, 0x77, 0x88, name.offset, name.segment);
  const pc::FarPtr missing = PutName("C:\\NONE.DAT");
  Call(msdos::kOpenFile, 0, 0, 0x99, missing.offset, missing.segment);
  // Handle 5 is the one the first open returned, since 0 to 4 are taken from the start and the
  // failed open used none up. The offset has a nonzero high word so that both halves of the
  // position appear in the trace.
  const Reply seek = Seek(5, msdos::kSeekFromStart, 0x00010002);
  machine.SetTraceSink(nullptr);
  ASSERT_FALSE(seek.carry);
  // A call event holds AX, BX, CX and DX; a return event holds AX, the carry flag, CX and DX. The
  // seek shows why DX is recorded again: it enters as 0002h, the low half of the offset, and
  // leaves as 0001h, the high half of the position 00010002h.
  const std::vector<pc::TraceEvent> expected = {
      {Kind::kDosCall, 0x3D02, 0x77, 0x88, name.offset},
      {Kind::kDosReturn, 5, 0, 0x88, name.offset},
      {Kind::kDosCall, 0x3D00, 0, 0x99, missing.offset},
      {Kind::kDosReturn, msdos::kFileNotFound, 1, 0x99, missing.offset},
      {Kind::kDosCall, 0x4200, 5, 0x0001, 0x0002},
      {Kind::kDosReturn, 0x0002, 0, 0x0001, 0x0001},
  };
  EXPECT_EQ(events, expected);
}

TEST_F(Int21, FailCallFiresOnTheNthCallOfItsFunctionOnce) {
  PutHostFile("A.DAT", "abcdef");
  const uint16_t handle = MustOpen("C:\\A.DAT");
  // The entry names the function, which of its calls is to fail, and the error code. Counting
  // starts when the entry is added, and the entry is removed once it has fired.
  dos.faults().fail_calls.push_back({msdos::kReadFile, 2, msdos::kAccessDenied});
  std::string data;
  EXPECT_FALSE(Read(handle, 1, &data).carry);
  Seek(handle, msdos::kSeekFromCurrent, 0);  // other functions do not count
  const Reply failed = Read(handle, 1, &data);
  EXPECT_TRUE(failed.carry);
  EXPECT_EQ(failed.ax, msdos::kAccessDenied);
  EXPECT_TRUE(dos.faults().fail_calls.empty());
  // The failed call did nothing: the next read goes on where the first stopped.
  EXPECT_FALSE(Read(handle, 1, &data).carry);
  EXPECT_EQ(data, "b");
}

// A read that the file's window holds is answered before the dispatcher's
// switch; it still goes through a hooked vector, into the trace and past the
// injected failures, as every other call does.
TEST_F(Int21, AReadTheWindowHoldsIsHookedTracedAndFailedLikeAnyCall) {
  PutHostFile("A.DAT", "0123456789abcdefghijklmnopqrstuvwxyz");
  const uint16_t handle = MustOpen("C:\\A.DAT", msdos::kReadAccess);
  const pc::FarPtr at = kConventionalBuffer;
  ASSERT_EQ(ReadTo(handle, at, 8).ax, 8);  // fills the window

  // The old vector serves twice: the hook jumps on to it, and it is put back afterwards so that
  // the later reads no longer pass through the hook. That is why hooked still holds one entry at
  // the end.
  const pc::FarPtr dos_entry = machine.InterruptVector(msdos::kDosInterrupt);
  const pc::FarPtr hook{0x2000, 0};
  std::vector<uint16_t> hooked;
  machine.PlaceRoutine(hook, [&](pc::Cpu& cpu) {
    hooked.push_back(cpu.regs().ax);
    cpu.FarJump(dos_entry);
  });
  machine.SetInterruptVector(msdos::kDosInterrupt, hook);
  Reply reply = ReadTo(handle, at, 8);
  EXPECT_EQ(hooked, std::vector<uint16_t>{0x3F00});
  EXPECT_FALSE(reply.carry);
  EXPECT_EQ(BytesAt(at, reply.ax), "89abcdef");
  machine.SetInterruptVector(msdos::kDosInterrupt, dos_entry);

  std::vector<pc::TraceEvent> events;
  machine.SetTraceSink([&](const pc::TraceEvent& e) { events.push_back(e); });
  reply = ReadTo(handle, at, 8);
  machine.SetTraceSink(nullptr);
  EXPECT_EQ(BytesAt(at, reply.ax), "ghijklmn");
  const std::vector<pc::TraceEvent> expected = {
      {Kind::kDosCall, 0x3F00, handle, 8, at.offset},
      {Kind::kDosReturn, 8, 0, 8, at.offset},
  };
  EXPECT_EQ(events, expected);

  dos.faults().fail_calls.push_back({msdos::kReadFile, 1, msdos::kAccessDenied});
  reply = ReadTo(handle, at, 8);
  EXPECT_TRUE(reply.carry);
  EXPECT_EQ(reply.ax, msdos::kAccessDenied);
  reply = ReadTo(handle, at, 8);
  EXPECT_FALSE(reply.carry);
  EXPECT_EQ(BytesAt(at, reply.ax), "opqrstuv");
  EXPECT_EQ(hooked.size(), 1u);
}

// Reads with the registers of the one before are answered from what DOS kept
// of it. A table of calls run twice, the second time behind a resident
// program that notes a change at every call, so that nothing kept is ever
// used, must leave the same registers, memory and trace.
class KeptReadsWorld final : public DosFixture {
 public:
  // The empty body makes the class concrete, so one test can construct two separate worlds.
  // GoogleTest does not run SetUp for objects made this way, so the state has to come from the
  // constructors.
  void TestBody() override {}
  struct Outcome {
    Reply reply;
    std::string buffer, moved;
    std::vector<pc::TraceEvent> events;
  };
  static constexpr pc::FarPtr kMoved = kConventionalBuffer + 0x40;

  std::vector<Outcome> Run(bool forget_at_every_call) {
    std::string content(300, '\0');
    // The pattern repeats after 53 bytes, so consecutive rows differ: the row at position 0 starts
    // with 'A', the one at 14 with 'O'. An answer repeated from the row before would be noticed.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 53);
    PutHostFile("A.DAT", content);
    const pc::FarPtr dos_entry = machine.InterruptVector(msdos::kDosInterrupt);
    if (forget_at_every_call) {
      machine.PlaceRoutine(kForgetter, [this, dos_entry](pc::Cpu& cpu) {
        machine.NoteChange();
        cpu.FarJump(dos_entry);
      });
      machine.SetInterruptVector(msdos::kDosInterrupt, kForgetter);
    }
    // Read after the forgetter may have been installed, so entry is either DOS itself or the
    // forgetter. The moving hook chains to it, and a later step restores it, without losing the
    // forgetter in the second run.
    const pc::FarPtr entry = machine.InterruptVector(msdos::kDosInterrupt);
    const uint16_t reader = MustOpen("C:\\A.DAT", msdos::kReadAccess);
    const uint16_t writer = MustOpen("C:\\A.DAT");
    const auto read = [&](uint16_t count) { return ReadTo(reader, kConventionalBuffer, count); };
    std::vector<pc::TraceEvent> events;
    const std::vector<std::function<Reply()>> steps = {
        [&] { return read(14); },
        [&] { return read(14); },
        [&] { return read(14); },
        [&] {
          // The same read with 77h in AL, so AX differs from the previous calls although function,
          // handle, count and buffer are equal.
          return Call(msdos::kReadFile, 0x77, reader, 14, kConventionalBuffer.offset,
                      kConventionalBuffer.segment);
        },
        [&] { return read(8); },
        [&] { return read(8); },
        [&] { return read(100); },  // longer than a row: not kept
        [&] { return read(100); },
        [&] { return read(8); },
        [&] {
          return ReadTo(reader, {0x9004, 0x0050}, 8);
        },  // the same place by another DS
        [&] { return Seek(reader, msdos::kSeekFromStart, 3); },
        [&] { return read(14); },
        [&] { return read(14); },
        [&] {
          // The reader stands at 3 + 14 + 14 = 31 after the two reads before this step. Writing
          // exactly there means its next read must return the new bytes, not older ones still
          // held.
          Seek(writer, msdos::kSeekFromStart, 31);
          return Write(writer, "written by the other handle");
        },
        [&] { return read(14); },
        [&] { return read(14); },
        [&] {
          // A resident program that moves the buffer before DOS sees the call.
          machine.PlaceRoutine(kHook, [entry](pc::Cpu& cpu) {
            cpu.regs().dx = static_cast<uint16_t>(cpu.regs().dx + 0x40);
            cpu.FarJump(entry);
          });
          machine.SetInterruptVector(msdos::kDosInterrupt, kHook);
          return read(14);
        },
        [&] { return read(14); },
        [&] {
          machine.SetInterruptVector(msdos::kDosInterrupt, entry);
          return read(14);
        },
        [&] {
          machine.SetTraceSink([&](const pc::TraceEvent& e) { events.push_back(e); });
          return read(14);
        },
        [&] { return read(14); },
        [&] {
          machine.SetTraceSink(nullptr);
          return read(14);
        },
        [&] {
          // Armed for the second read from here, so this step's read succeeds and the next step's
          // fails. The failure thus hits a read whose registers repeat the previous one's.
          dos.faults().fail_calls.push_back({msdos::kReadFile, 2, msdos::kAccessDenied});
          return read(14);
        },
        [&] { return read(14); },
        [&] { return read(14); },
        [&] {
          dos.SetCurrentPsp(0x4321);
          return read(14);
        },
        [&] {
          dos.SetCurrentPsp(dos.root_psp());
          return read(14);
        },
        [&] { return read(14); },
        [&] {
          // Another size, so that the change shows whatever the clock's tick:
          // rewritten to the same size within the tick of the last write, the
          // file's status would read as before.
          PutHostFile("A.DAT", std::string(301, 'z'));
          dos.NewHostEpoch();
          return read(14);
        },
        [&] {
          Seek(reader, msdos::kSeekFromStart, 270);
          return read(14);
        },
        [&] { return read(14); },  // three bytes left after it
        [&] { return read(14); },  // the three
        [&] { return read(14); },  // at the end
        [&] {
          Seek(reader, msdos::kSeekFromStart, 0);
          return read(14);
        },
        [&] {
          Close(reader);
          return read(14);
        },
        [&] {
          // The steps go on using the captured number, so the reopened file has to land on the
          // handle just closed.
          EXPECT_EQ(MustOpen("C:\\A.DAT", msdos::kReadAccess), reader);
          return read(14);
        },
        [&] { return read(14); },
        [&] {
          dos.SetHandleLimit(reader);
          return read(14);
        },
    };
    std::vector<Outcome> outcomes;
    for (const auto& step : steps) {
      const Reply reply = step();
      // The event list is copied as it stands, so each outcome holds the trace so far and not just
      // its own step's events.
      outcomes.push_back({reply, BytesAt(kConventionalBuffer, 16), BytesAt(kMoved, 16), events});
    }
    return outcomes;
  }

 private:
  static constexpr pc::FarPtr kForgetter{0x2100, 0};
  static constexpr pc::FarPtr kHook{0x2200, 0};
};

// Only carry and the five registers named here are compared; a register added to Reply has to be
// added here too, or a difference in it would pass unnoticed.
bool operator==(const Reply& a, const Reply& b) {
  return a.carry == b.carry && a.ax == b.ax && a.bx == b.bx && a.cx == b.cx && a.dx == b.dx &&
         a.es == b.es;
}

TEST(KeptReads, AnswerAsTheFullPathDoes) {
  using Outcome = KeptReadsWorld::Outcome;
  const std::vector<Outcome> kept = KeptReadsWorld().Run(false);
  const std::vector<Outcome> full = KeptReadsWorld().Run(true);
  // The loop indexes both lists by the same number, so unequal lengths must stop the test here.
  ASSERT_EQ(kept.size(), full.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    EXPECT_TRUE(kept[i].reply == full[i].reply)
        << "carry " << kept[i].reply.carry << " against " << full[i].reply.carry << ", AX "
        << kept[i].reply.ax << " against " << full[i].reply.ax;
    EXPECT_EQ(kept[i].buffer, full[i].buffer);
    EXPECT_EQ(kept[i].moved, full[i].moved);
    EXPECT_EQ(kept[i].events, full[i].events);
  }
  // The table reaches what it means to: the injected failure, the closed
  // handle, the written bytes, the end of the file.
  EXPECT_TRUE(kept[23].reply.carry);
  EXPECT_EQ(kept[34].reply.ax, msdos::kInvalidHandle);
  EXPECT_EQ(kept[14].buffer.substr(0, 14), "written by the");
  EXPECT_EQ(kept[32].reply.ax, 0);
  EXPECT_EQ(kept[35].buffer.substr(0, 14), std::string(14, 'z'));
  // The sink was attached in step 19, and steps 19 and 20 make one read each, with a call and a
  // return event apiece.
  EXPECT_EQ(kept[20].events.size(), 4u);
}

TEST_F(Int21, FailCallOnOpenHandsOutNoHandle) {
  PutHostFile("A.DAT", "a");
  dos.faults().fail_calls.push_back({msdos::kOpenFile, 1, msdos::kTooManyOpenFiles});
  dos.faults().fail_calls.push_back({msdos::kCreateFile, 1, msdos::kAccessDenied});
  EXPECT_EQ(Open("C:\\A.DAT").ax, msdos::kTooManyOpenFiles);
  EXPECT_EQ(Create("C:\\A.DAT").ax, msdos::kAccessDenied);
  // The old content proves that the refused create did not truncate the file before failing.
  EXPECT_EQ(HostFile("A.DAT"), "a");
  EXPECT_EQ(dos.OpenHandles(dos.root_psp()).size(), 5u);
  EXPECT_EQ(MustOpen("C:\\A.DAT"), 5);
}

}  // namespace
}  // namespace msdos_test
