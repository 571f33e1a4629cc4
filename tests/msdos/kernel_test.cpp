// SPDX-License-Identifier: GPL-3.0-or-later
#include "msdos/kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "dos_fixture.h"
#include "support/allocation_counter.h"

namespace msdos_test {
namespace {

using msdos::kAccessDenied;
using msdos::kFileNotFound;
using msdos::kInvalidAccessCode;
using msdos::kInvalidFunction;
using msdos::kInvalidHandle;
using msdos::kPathNotFound;
using msdos::kTooManyOpenFiles;

// Checks the DOS kernel against a scratch directory on the host that serves as drive C. Tests put
// files on the host, make DOS calls through the fixture's helpers and then look at both sides: the
// registers returned and what the host now holds. Later groups check the memory control blocks in
// model memory and run small programs through Exec, whose code is a C++ function that ends itself
// by a DOS call. Handles 0 to 4 are open from the start, so the first file lands on 5, and many
// expected numbers rest on that.
constexpr uint16_t kFirstFreeHandle = 5;

// Looks at the permission bit itself instead of trying to open the file, because a privileged user
// can write to a file without that bit. If stat fails, the zeroed status makes the answer false
// besides recording a failure.
bool OwnerCanWrite(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return (status.st_mode & S_IWUSR) != 0;
}

// The count includes the "." and ".." entries and the descriptor of the listing itself, so only
// the difference between two counts means anything.
int OpenHostDescriptors() {
  int count = 0;
  DIR* listing = opendir("/proc/self/fd");
  while (readdir(listing) != nullptr) ++count;
  closedir(listing);
  return count;
}

// --- create and open -------------------------------------------------------

using KernelFiles = DosFixture;

TEST_F(KernelFiles, CreateMakesAnEmptyFileOnTheFirstFreeHandle) {
  const Reply reply = Create("C:\\NEW.DAT");
  ASSERT_FALSE(reply.carry);
  EXPECT_EQ(reply.ax, kFirstFreeHandle);
  EXPECT_TRUE(fs::exists(Host("NEW.DAT")));
  EXPECT_EQ(fs::file_size(Host("NEW.DAT")), 0u);
}

TEST_F(KernelFiles, CreateTruncatesAnExistingFile) {
  PutHostFile("OLD.DAT", "twelve bytes");
  const uint16_t handle = MustCreate("C:\\OLD.DAT");
  // The size is checked before anything is written, so it is the create itself that must have
  // emptied the file.
  EXPECT_EQ(fs::file_size(Host("OLD.DAT")), 0u);
  std::string data;
  EXPECT_EQ(Read(handle, 10, &data).ax, 0);
  EXPECT_FALSE(Write(handle, "ab").carry);
  EXPECT_EQ(HostFile("OLD.DAT"), "ab");
}

TEST_F(KernelFiles, CreateWithTheReadOnlyAttributeGivesAWritableHandleToAReadOnlyFile) {
  const uint16_t handle = Create("C:\\RO.DAT", msdos::kReadOnlyAttribute).ax;
  // The attribute is on the file as soon as create returns, yet the handle from that create can
  // still write. It binds only later opens, as the last check shows.
  EXPECT_FALSE(OwnerCanWrite(Host("RO.DAT")));
  EXPECT_EQ(Write(handle, "kept").ax, 4);
  Close(handle);
  EXPECT_EQ(HostFile("RO.DAT"), "kept");
  EXPECT_EQ(Open("C:\\RO.DAT", msdos::kReadWriteAccess).ax, kAccessDenied);
}

TEST_F(KernelFiles, CreateWithAttributeZeroMakesAFileWritable) {
  const uint16_t handle = MustCreate("C:\\RW.DAT");
  Close(handle);
  EXPECT_TRUE(OwnerCanWrite(Host("RW.DAT")));
}

TEST_F(KernelFiles, CreateErrors) {
  PutHostFile("LOCKED.DAT", "keep me");
  dos.SetReadOnly("C:\\LOCKED.DAT", true);
  fs::create_directory(Host("DIR"));
  // A missing directory and a plain file used as a directory both give "path not found"; an
  // existing entry that may not be replaced gives "access denied".
  struct Case {
    const char* name;
    uint16_t error;
  } const cases[] = {
      {"C:\\LOCKED.DAT", kAccessDenied},
      {"C:\\DIR", kAccessDenied},
      {"C:\\MISSING\\NEW.DAT", kPathNotFound},
      {"C:\\LOCKED.DAT\\NEW.DAT", kPathNotFound},
  };
  for (const Case& c : cases) {
    const Reply reply = Create(c.name);
    EXPECT_TRUE(reply.carry) << c.name;
    EXPECT_EQ(reply.ax, c.error) << c.name;
  }
  EXPECT_EQ(HostFile("LOCKED.DAT"), "keep me");
}

TEST_F(KernelFiles, OpenErrors) {
  PutHostFile("LOCKED.DAT", "x");
  PutHostFile("PLAIN.DAT", "x");
  dos.SetReadOnly("C:\\LOCKED.DAT", true);
  fs::create_directory(Host("DIR"));
  // The error tells which part of the name was at fault: a missing last component is "file not
  // found", a missing directory "path not found". Access values 3 and 7 are refused although the
  // file exists and could be opened.
  struct Case {
    const char* name;
    uint8_t access;
    uint16_t error;
  } const cases[] = {
      {"C:\\NOFILE.DAT", 2, kFileNotFound},
      {"C:\\NODIR\\PLAIN.DAT", 0, kPathNotFound},
      {"C:\\LOCKED.DAT", 1, kAccessDenied},
      {"C:\\LOCKED.DAT", 2, kAccessDenied},
      {"C:\\DIR", 0, kAccessDenied},
      {"C:\\PLAIN.DAT", 3, kInvalidAccessCode},
      {"C:\\PLAIN.DAT", 7, kInvalidAccessCode},
  };
  for (const Case& c : cases) {
    const Reply reply = Open(c.name, c.access);
    EXPECT_TRUE(reply.carry) << c.name << " mode " << int{c.access};
    EXPECT_EQ(reply.ax, c.error) << c.name << " mode " << int{c.access};
  }
  EXPECT_FALSE(Open("C:\\LOCKED.DAT", msdos::kReadAccess).carry);
}

TEST_F(KernelFiles, ReadOnlyAttributeFollowsSetReadOnly) {
  PutHostFile("FLIP.DAT", "x");
  dos.SetReadOnly("C:\\FLIP.DAT", true);
  // POSIX lets a file be unlinked whatever its own permissions, since only the directory's count.
  // The kernel therefore has to check the attribute itself before it deletes.
  EXPECT_EQ(Delete("C:\\FLIP.DAT").ax, kAccessDenied);
  dos.SetReadOnly("C:\\FLIP.DAT", false);
  EXPECT_FALSE(Open("C:\\FLIP.DAT", msdos::kWriteAccess).carry);
}

TEST_F(KernelFiles, AccessModeOfTheHandleIsEnforced) {
  PutHostFile("DATA.DAT", "abc");
  const uint16_t reader = MustOpen("C:\\DATA.DAT", msdos::kReadAccess);
  const uint16_t writer = MustOpen("C:\\DATA.DAT", msdos::kWriteAccess);
  EXPECT_EQ(Write(reader, "z").ax, kAccessDenied);
  EXPECT_EQ(Read(writer, 1).ax, kAccessDenied);
  EXPECT_TRUE(Read(writer, 1).carry);
  EXPECT_EQ(HostFile("DATA.DAT"), "abc");
}

TEST_F(KernelFiles, CloseReleasesTheHandleForReuse) {
  PutHostFile("A.DAT", "a");
  const uint16_t first = MustOpen("C:\\A.DAT");
  const uint16_t second = MustOpen("C:\\A.DAT");
  EXPECT_EQ(second, first + 1);
  EXPECT_FALSE(Close(first).carry);
  // The lower handle is free while the one after it is still open, so this shows that the lowest
  // free slot is taken and not the next higher number.
  EXPECT_EQ(MustOpen("C:\\A.DAT"), first);
}

TEST_F(KernelFiles, CloseOfAHandleNotOpenIsInvalid) {
  PutHostFile("A.DAT", "a");
  const uint16_t handle = MustOpen("C:\\A.DAT");
  Close(handle);
  // The values cover a handle just closed, one that was not opened (8), the last slot of the
  // default table (19), the first number past it (20) and the largest 16-bit value, which must not
  // index outside the table.
  for (const uint16_t bad :
       {handle, uint16_t{kFirstFreeHandle + 3}, uint16_t{19}, uint16_t{20}, uint16_t{0xFFFF}}) {
    const Reply reply = Close(bad);
    EXPECT_TRUE(reply.carry) << bad;
    EXPECT_EQ(reply.ax, kInvalidHandle) << bad;
  }
  for (const uint16_t bad : {handle, uint16_t{0xFFFF}}) {
    EXPECT_EQ(Read(bad, 1).ax, kInvalidHandle);
    EXPECT_EQ(Write(bad, "x").ax, kInvalidHandle);
    EXPECT_EQ(Seek(bad, 0, 0).ax, kInvalidHandle);
  }
}

// A closed file's host descriptor may be kept for the next open of the same
// name, but only a few are kept, and none of a deleted file.
TEST_F(KernelFiles, ClosedFilesKeepFewHostDescriptors) {
  const int before = OpenHostDescriptors();
  // Three times as many files as may be kept, so that older descriptors have to be given up along
  // the way.
  for (int i = 0; i < 3 * msdos::kKeptClosedFiles; ++i) {
    const std::string name = "F" + std::to_string(i) + ".DAT";
    PutHostFile(name, "a");
    Close(MustOpen("C:\\" + name));
    // This second open of the same name may pick up the descriptor kept from the first. The limit
    // below holds whether it does or not.
    Close(MustOpen("C:\\" + name));
    EXPECT_LE(OpenHostDescriptors(), before + msdos::kKeptClosedFiles) << name;
  }
  for (int i = 0; i < 3 * msdos::kKeptClosedFiles; ++i) {
    EXPECT_EQ(Delete("C:\\F" + std::to_string(i) + ".DAT").carry, false);
  }
  // With the files deleted, the count must be back where it began; a descriptor held on a deleted
  // file would keep its disk space in use.
  EXPECT_EQ(OpenHostDescriptors(), before);
}

// --- read, write, move ------------------------------------------------------

TEST_F(KernelFiles, ReadGivesFewerBytesAtTheEndThenZero) {
  PutHostFile("FIVE.DAT", "HELLO");
  const uint16_t handle = MustOpen("C:\\FIVE.DAT");
  std::string data;
  Reply reply = Read(handle, 3, &data);
  EXPECT_FALSE(reply.carry);
  EXPECT_EQ(data, "HEL");
  reply = Read(handle, 3, &data);
  EXPECT_FALSE(reply.carry);
  EXPECT_EQ(data, "LO");
  // Reading at the end is not an error: carry stays clear and AX is 0, however often it is
  // repeated.
  for (int again = 0; again < 2; ++again) {
    reply = Read(handle, 3, &data);
    EXPECT_FALSE(reply.carry);
    EXPECT_EQ(reply.ax, 0);
  }
}

TEST_F(KernelFiles, ReadOfZeroBytesReadsNothing) {
  PutHostFile("FIVE.DAT", "HELLO");
  const uint16_t handle = MustOpen("C:\\FIVE.DAT");
  EXPECT_EQ(Read(handle, 0).ax, 0);
  std::string data;
  Read(handle, 5, &data);
  EXPECT_EQ(data, "HELLO");
}

// Reads of mixed sizes that cross the stand-in's read window must return the
// file exactly, whatever the window's size.
TEST_F(KernelFiles, ReadsOfAnySizeReturnTheFileInOrder) {
  std::string content(100000, '\0');
  // Neighbouring bytes differ by 16 or 17, as in 0, 16, 32, 49, so a byte lost or repeated where
  // two windows meet shifts the pattern and fails the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  PutHostFile("BIG.DAT", content);
  const uint16_t handle = MustOpen("C:\\BIG.DAT", msdos::kReadAccess);
  // The first seven sizes add up to 87455, so the eighth read asks for 65535 bytes and gets the
  // remaining 12545. One pass thus covers tiny reads, large ones and a short one at the end.
  const uint16_t sizes[] = {14, 56, 1000, 16384, 30000, 1, 40000, 65535};
  std::string got, piece;
  for (size_t i = 0; got.size() < content.size(); ++i) {
    const Reply reply = Read(handle, sizes[i % std::size(sizes)], &piece);
    ASSERT_FALSE(reply.carry);
    // A read of zero bytes would leave got unchanged and the loop would not end, so it stops the
    // test at once.
    ASSERT_GT(reply.ax, 0) << "early end at " << got.size();
    got += piece;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(Read(handle, 10).ax, 0);
}

// A read lands in exactly the bytes it names, whatever their size and place:
// in conventional memory, wrapping within the segment, up to or across the
// start of the video window, above it.
TEST_F(KernelFiles, AReadLandsInExactlyItsBuffer) {
  std::string content(300, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 53);
  PutHostFile("ROWS.DAT", content);
  struct Case {
    const char* name;
    pc::FarPtr buffer;
    uint16_t count;
    uint16_t landing;  // bytes of the buffer in memory that keeps them
  };
  // The special places, by linear address: 9000:FFF8 holds 8 bytes and goes on at 9000:0000;
  // 9F00:0FF0 is 9FFF0h, so 16 bytes end just below A0000h; 9F00:0FF8 is 9FFF8h, so 8 of the 16
  // bytes fall on each side, and only the first 8 are compared.
  const Case cases[] = {
      {"a row of 14 bytes", kConventionalBuffer, 14, 14},
      {"a row of 56 bytes", kConventionalBuffer, 56, 56},
      {"7 bytes", kConventionalBuffer, 7, 7},
      {"8 bytes", kConventionalBuffer, 8, 8},
      {"9 bytes", kConventionalBuffer, 9, 9},
      {"16 bytes", kConventionalBuffer, 16, 16},
      {"17 bytes", kConventionalBuffer, 17, 17},
      {"32 bytes", kConventionalBuffer, 32, 32},
      {"33 bytes", kConventionalBuffer, 33, 33},
      {"64 bytes", kConventionalBuffer, 64, 64},
      {"65 bytes", kConventionalBuffer, 65, 65},
      {"200 bytes", kConventionalBuffer, 200, 200},
      {"wrapping the offset", {0x9000, 0xFFF8}, 16, 16},
      {"up to the video window", {0x9F00, 0x0FF0}, 16, 16},
      {"across the start of the video window", {0x9F00, 0x0FF8}, 16, 8},
      {"above the video window", {0xB800, 0x0100}, 56, 56},
  };
  constexpr uint8_t kUntouched = 0xEE;
  const uint16_t handle = MustOpen("C:\\ROWS.DAT", msdos::kReadAccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From 5 bytes in, so that the read starts inside the window.
    Seek(handle, msdos::kSeekFromStart, 0);
    ReadTo(handle, c.buffer, 5);
    // Adding FFFFh to a 16-bit offset steps back by one, as in FFF8h to FFF7h.
    const pc::FarPtr before = c.buffer + static_cast<uint16_t>(0xFFFF);
    const pc::FarPtr after = c.buffer + c.count;
    // Fills count + 2 bytes: the buffer and one guard on either side. The loop tests for
    // inequality because the offset can wrap, where a "less than" would stop too early.
    for (pc::FarPtr at = before; at != after + 1; at = at + 1) machine.WriteByte(at, kUntouched);
    const Reply reply = ReadTo(handle, c.buffer, c.count);
    EXPECT_FALSE(reply.carry);
    EXPECT_EQ(reply.ax, c.count);
    EXPECT_EQ(BytesAt(c.buffer, c.landing), content.substr(5, c.landing));
    EXPECT_EQ(machine.ReadByte(before), kUntouched);
    const uint32_t past = after.Linear();
    // Memory in the video window need not give back what was written to it, so the guard after the
    // buffer is checked only when it lies outside.
    if (past < pc::kVideoWindowBase || past >= pc::kVideoWindowBase + pc::kVideoWindowBytes) {
      EXPECT_EQ(machine.ReadByte(after), kUntouched);
    }
  }
}

// The window goes with its handle: a file changed on the host after its last
// handle closed is read afresh on the next open, though its descriptor was kept.
TEST_F(KernelFiles, AFileChangedOnTheHostBetweenOpensIsReadAfresh) {
  PutHostFile("SPOOL.TMP", std::string(16, 'a'));
  uint16_t handle = MustOpen("C:\\SPOOL.TMP", msdos::kReadAccess);
  ReadTo(handle, kConventionalBuffer, 8);
  ReadTo(handle, kConventionalBuffer, 8);
  Close(handle);
  // Both the content and the length change, from 16 to 20 bytes. The second read below returns 4,
  // which shows that the old length was not kept either.
  PutHostFile("SPOOL.TMP", std::string(20, 'b'));
  handle = MustOpen("C:\\SPOOL.TMP", msdos::kReadAccess);
  EXPECT_EQ(ReadTo(handle, kConventionalBuffer, 16).ax, 16);
  EXPECT_EQ(BytesAt(kConventionalBuffer, 16), std::string(16, 'b'));
  EXPECT_EQ(ReadTo(handle, kConventionalBuffer, 16).ax, 4);
}

// Row lines as QUARN makes them, with the host checked at every open or once
// per epoch: another program's change between two lines must give the same
// answers either way.
class KernelEpochs : public DosFixture, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr char kSpool[] = "C:\\SUB\\SPOOL.TMP";
  static constexpr char kHostSpool[] = "SUB/SPOOL.TMP";
  struct Line {
    uint16_t open_error = 0;
    std::string content;  // the whole file as read back after the row
  };

  // Appends the row through one handle, closes it, then reads the whole file through a second. If
  // the first open fails, its error is returned with no content and nothing is written.
  Line RowLine(const std::string& row) {
    if (GetParam()) dos.NewHostEpoch();
    Reply open = Open(kSpool);
    if (open.carry) return {open.ax, ""};
    Seek(open.ax, msdos::kSeekFromEnd, 0);
    Write(open.ax, row);
    Close(open.ax);
    open = Open(kSpool, msdos::kReadAccess);
    Line line;
    // The condition does the work: Read replaces piece and the body appends it, until a read
    // returns 0. Two rows of 16 bytes take two full reads and one empty one.
    for (std::string piece; Read(open.ax, 16, &piece).ax > 0;) line.content += piece;
    Close(open.ax);
    return line;
  }

  // Until the host's clock for file times has moved past now, so that a change
  // made next carries a later time than the stand-in's last write.
  static void WaitForTheNextClockTick() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    for (timespec coarse{};;) {
      clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
      if (coarse.tv_sec > now.tv_sec ||
          (coarse.tv_sec == now.tv_sec && coarse.tv_nsec > now.tv_nsec)) {
        return;
      }
    }
  }
};

TEST_P(KernelEpochs, AnotherProgramsChangeBetweenLinesIsSeen) {
  const std::string row1(16, 'a');
  const std::string row2(16, 'b');
  struct Case {
    const char* name;
    std::function<void()> change;
    uint16_t open_error;
    std::string content;
  };
  // The changes run later, from inside the table, and reach this helper by reference; it captures
  // this because Host belongs to the fixture.
  const auto path = [this](const char* name) { return Host(name); };
  const Case cases[] = {
      {"nothing", [] {}, 0, row1 + row2},
      {"appended to", [&] { std::ofstream(path(kHostSpool), std::ios::app) << "appended"; }, 0,
       row1 + "appended" + row2},
      {"rewritten at the same size", [&] { PutHostFile(kHostSpool, std::string(16, 'A')); }, 0,
       std::string(16, 'A') + row2},
      {"cut", [&] { PutHostFile(kHostSpool, ""); }, 0, row2},
      {"removed", [&] { fs::remove(path(kHostSpool)); }, kFileNotFound, ""},
      {"renamed", [&] { fs::rename(path(kHostSpool), path("SUB/AWAY.TMP")); }, kFileNotFound, ""},
      {"replaced by another file",
       [&] {
         PutHostFile("SUB/NEW.TMP", "new file");
         fs::rename(path("SUB/NEW.TMP"), path(kHostSpool));
       },
       0, "new file" + row2},
      {"made read-only",
       [&] { fs::permissions(path(kHostSpool), fs::perms::owner_write, fs::perm_options::remove); },
       kAccessDenied, ""},
      {"given a second name", [&] { fs::create_hard_link(path(kHostSpool), path("SUB/TWO.TMP")); },
       kAccessDenied, ""},
      {"replaced by a symbolic link",
       [&] {
         PutHostFile("SUB/NEW.TMP", "new file");
         fs::remove(path(kHostSpool));
         // The target is relative to the link's own directory, so the link leads to SUB/NEW.TMP,
         // an existing and readable file. The refusal is therefore due to the link and not to a
         // missing target.
         fs::create_symlink("NEW.TMP", path(kHostSpool));
       },
       kAccessDenied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind, such as a second name, a symbolic link or a file
    // without write permission, so that each case starts from one plain empty file.
    fs::remove_all(Host("SUB"));
    PutHostFile(kHostSpool, "");
    ASSERT_EQ(RowLine(row1).content, row1);
    // Without the wait, the rewrite at the same size could carry the same time as the kernel's
    // last write, and the file's status would show no difference.
    WaitForTheNextClockTick();
    c.change();
    const Line line = RowLine(row2);
    EXPECT_EQ(line.open_error, c.open_error);
    EXPECT_EQ(line.content, c.content);
  }
}

// What a file's own status cannot show is seen once the name is walked again.
TEST_P(KernelEpochs, ADirectoryMovedOnTheWayIsSeenSoon) {
  PutHostFile(kHostSpool, "");
  ASSERT_EQ(RowLine(std::string(16, 'a')).open_error, 0);
  // The file itself is untouched by this, so a descriptor still held on it looks unchanged; only
  // looking the name up again reveals that the directory is gone.
  fs::rename(Host("SUB"), Host("OLD"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Line line;
  // Row lines are repeated until an open fails, because the move may go unnoticed for a while. The
  // deadline ends the loop if it never shows, and the check after it then fails.
  while ((line = RowLine(std::string(16, 'b'))).open_error == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    // Each line written to the moved file stays there, as a handle kept open would.
  }
  EXPECT_EQ(line.open_error, kPathNotFound);
}

INSTANTIATE_TEST_SUITE_P(Checks, KernelEpochs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "OncePerEpoch" : "AtEveryOpen";
                         });

TEST_F(KernelFiles, ReadSeesWhatAnotherHandleWroteSinceTheLastRead) {
  PutHostFile("SHARED.DAT", std::string(64, 'a'));
  const uint16_t reader = MustOpen("C:\\SHARED.DAT", msdos::kReadAccess);
  const uint16_t writer = MustOpen("C:\\SHARED.DAT", msdos::kWriteAccess);
  std::string data;
  // This read may fetch more of the file than the 8 bytes asked for. The bytes at 8 to 15 are then
  // overwritten through the other handle, so anything fetched ahead is out of date.
  Read(reader, 8, &data);
  Seek(writer, msdos::kSeekFromStart, 8);
  Write(writer, "BBBBBBBB");
  Seek(writer, msdos::kSeekFromEnd, 0);
  Write(writer, "tail");
  Read(reader, 8, &data);
  EXPECT_EQ(data, "BBBBBBBB");
  // Position 64 was the end of the file when the reader opened it, so these bytes appear only if
  // the reader also notices that the file grew. It asks for 10 and gets the 4 that exist.
  Seek(reader, msdos::kSeekFromStart, 64);
  Read(reader, 10, &data);
  EXPECT_EQ(data, "tail");
}

TEST_F(KernelFiles, WriteStoresAtThePointerAndMovesIt) {
  const uint16_t handle = MustCreate("C:\\OUT.DAT");
  EXPECT_EQ(Write(handle, "0123456789").ax, 10);
  Seek(handle, msdos::kSeekFromStart, 3);
  EXPECT_EQ(Write(handle, "abc").ax, 3);
  EXPECT_EQ(Write(handle, "!").ax, 1);
  // The second write covers positions 3 to 5 and leaves the pointer at 6, where the third puts its
  // single byte. The rest of the old content stays.
  EXPECT_EQ(HostFile("OUT.DAT"), "012abc!789");
}

TEST_F(KernelFiles, WriteOfZeroBytesCutsOrExtendsTheFileAtThePointer) {
  PutHostFile("CUT.DAT", "0123456789");
  const uint16_t handle = MustOpen("C:\\CUT.DAT");
  Seek(handle, msdos::kSeekFromStart, 4);
  // For DOS, a write of no bytes sets the file's length to the pointer: at 4 it cuts ten bytes to
  // four. Further down, at 6, it extends the four bytes with two zeros.
  Reply reply = Write(handle, "");
  EXPECT_FALSE(reply.carry);
  EXPECT_EQ(reply.ax, 0);
  EXPECT_EQ(HostFile("CUT.DAT"), "0123");
  Seek(handle, msdos::kSeekFromStart, 6);
  reply = Write(handle, "");
  EXPECT_FALSE(reply.carry);
  EXPECT_EQ(HostFile("CUT.DAT"), std::string("0123\0\0", 6));
}

TEST_F(KernelFiles, MoveFilePointer) {
  PutHostFile("TEN.DAT", "0123456789");
  const uint16_t handle = MustOpen("C:\\TEN.DAT");
  // The cases share one handle and run in order, so the moves relative to the current position
  // depend on the case before: 4, then 4 + 3 = 7, then 7 - 5 = 2. Positions past the end are
  // accepted.
  struct Case {
    uint8_t method;
    int32_t offset;
    uint32_t position;
  } const cases[] = {
      {msdos::kSeekFromStart, 4, 4},    {msdos::kSeekFromCurrent, 3, 7},
      {msdos::kSeekFromCurrent, -5, 2}, {msdos::kSeekFromEnd, 0, 10},
      {msdos::kSeekFromEnd, -1, 9},     {msdos::kSeekFromStart, 0x12345, 0x12345},
      {msdos::kSeekFromEnd, 5, 15},
  };
  for (const Case& c : cases) {
    const Reply reply = Seek(handle, c.method, c.offset);
    ASSERT_FALSE(reply.carry) << int{c.method} << " " << c.offset;
    // The position comes back in two halves, the high word in DX: 12345h is DX = 1 and AX = 2345h.
    EXPECT_EQ((uint32_t{reply.dx} << 16) | reply.ax, c.position)
        << int{c.method} << " " << c.offset;
  }
  // Moving past the end earlier did not lengthen the file, so its end is still 10 and this lands
  // on 8.
  Seek(handle, msdos::kSeekFromEnd, -2);
  std::string data;
  Read(handle, 5, &data);
  EXPECT_EQ(data, "89");
}

TEST_F(KernelFiles, MoveFilePointerErrors) {
  PutHostFile("TEN.DAT", "0123456789");
  const uint16_t handle = MustOpen("C:\\TEN.DAT");
  Seek(handle, msdos::kSeekFromStart, 4);
  Reply reply = Seek(handle, 3, 0);
  EXPECT_TRUE(reply.carry);
  EXPECT_EQ(reply.ax, kInvalidFunction);
  // From position 4 this would lead to -1. A position before the start is refused and not wrapped
  // to a huge unsigned value.
  reply = Seek(handle, msdos::kSeekFromCurrent, -5);
  EXPECT_TRUE(reply.carry);
  // Neither failure moved the pointer.
  std::string data;
  Read(handle, 1, &data);
  EXPECT_EQ(data, "4");
}

TEST_F(KernelFiles, DeleteRemovesTheFile) {
  PutHostFile("GONE.DAT", "x");
  const Reply reply = Delete("C:\\GONE.DAT");
  EXPECT_FALSE(reply.carry);
  EXPECT_FALSE(fs::exists(Host("GONE.DAT")));
}

TEST_F(KernelFiles, DeleteErrors) {
  PutHostFile("LOCKED.DAT", "x");
  dos.SetReadOnly("C:\\LOCKED.DAT", true);
  fs::create_directory(Host("DIR"));
  struct Case {
    const char* name;
    uint16_t error;
  } const cases[] = {
      {"C:\\NOFILE.DAT", kFileNotFound},
      {"C:\\NODIR\\X.DAT", kPathNotFound},
      {"C:\\LOCKED.DAT", kAccessDenied},
      {"C:\\DIR", kAccessDenied},
  };
  for (const Case& c : cases) {
    const Reply reply = Delete(c.name);
    EXPECT_TRUE(reply.carry) << c.name;
    EXPECT_EQ(reply.ax, c.error) << c.name;
  }
  // A refusal must leave the entry in place, so the error code alone is not enough evidence.
  EXPECT_TRUE(fs::exists(Host("LOCKED.DAT")));
  EXPECT_TRUE(fs::exists(Host("DIR")));
}

// --- devices -----------------------------------------------------------------

TEST_F(KernelFiles, StandardOutputAndErrorGoToTheStandardOutputBuffer) {
  EXPECT_EQ(Write(1, "line\r\n").ax, 6);
  EXPECT_EQ(Write(2, "err").ax, 3);
  // Both handles feed one buffer in the order of the writes. Taking the output also empties it, as
  // the second call shows.
  const std::vector<uint8_t> out = dos.TakeStandardOutput();
  EXPECT_EQ(std::string(out.begin(), out.end()), "line\r\nerr");
  EXPECT_TRUE(dos.TakeStandardOutput().empty());
}

TEST_F(KernelFiles, StandardOutputSinkReceivesEachWrite) {
  std::vector<std::string> writes;
  dos.SetStandardOutputSink(
      [&](std::span<const uint8_t> bytes) { writes.emplace_back(bytes.begin(), bytes.end()); });
  Write(1, "one");
  Write(1, "two");
  EXPECT_EQ(writes, (std::vector<std::string>{"one", "two"}));
  // Output handed to a sink is not collected in the buffer as well, so a caller uses one way or
  // the other.
  EXPECT_TRUE(dos.TakeStandardOutput().empty());
}

TEST_F(KernelFiles, PredefinedHandlesAreOpenAndStandardInputIsAtItsEnd) {
  EXPECT_EQ(dos.OpenHandles(dos.root_psp()), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  const Reply reply = Read(0, 10);
  EXPECT_FALSE(reply.carry);
  EXPECT_EQ(reply.ax, 0);
  // The printer handle accepts the bytes and reports the full count, but they must not turn up in
  // standard output.
  EXPECT_EQ(Write(4, "to the printer").ax, 14);
  EXPECT_TRUE(dos.TakeStandardOutput().empty());
}

TEST_F(KernelFiles, AClosedStandardOutputIsAnInvalidHandle) {
  EXPECT_FALSE(Close(1).carry);
  EXPECT_EQ(Write(1, "x").ax, kInvalidHandle);
  // Handles 1 and 2 write to the same place but are separate slots, so closing one leaves the
  // other usable.
  EXPECT_EQ(Write(2, "y").ax, 1);
}

// --- handle limit -------------------------------------------------------------

TEST_F(KernelFiles, TheJobFileTableHoldsTwentyHandlesByDefault) {
  PutHostFile("A.DAT", "a");
  // Opens one file again and again, since the limit counts handles and not files. Each number must
  // follow the last until the table is full.
  for (uint16_t expected = kFirstFreeHandle; expected < msdos::kDefaultHandleLimit; ++expected) {
    ASSERT_EQ(MustOpen("C:\\A.DAT"), expected);
  }
  const Reply open = Open("C:\\A.DAT");
  EXPECT_TRUE(open.carry);
  EXPECT_EQ(open.ax, kTooManyOpenFiles);
  const Reply create = Create("C:\\B.DAT");
  EXPECT_EQ(create.ax, kTooManyOpenFiles);
  // The free handle has to be found before the host is touched; otherwise the refused create would
  // leave an empty file behind.
  EXPECT_FALSE(fs::exists(Host("B.DAT")));
}

TEST_F(KernelFiles, ASmallerHandleLimitFillsSooner) {
  PutHostFile("A.DAT", "a");
  PutHostFile("OLD.DAT", "keep");
  // The limit counts the five predefined handles too, so 7 leaves room for just 5 and 6.
  dos.SetHandleLimit(7);
  EXPECT_EQ(MustOpen("C:\\A.DAT"), 5);
  EXPECT_EQ(MustOpen("C:\\A.DAT"), 6);
  EXPECT_EQ(Open("C:\\A.DAT").ax, kTooManyOpenFiles);
  // A create without a handle leaves the file as it was.
  EXPECT_EQ(Create("C:\\OLD.DAT").ax, kTooManyOpenFiles);
  EXPECT_EQ(HostFile("OLD.DAT"), "keep");
  Close(5);
  EXPECT_EQ(MustOpen("C:\\A.DAT"), 5);
}

// --- faults -------------------------------------------------------------------

TEST_F(KernelFiles, NoFreeHandleFaultFailsOpenAndCreate) {
  PutHostFile("A.DAT", "a");
  // Unlike an entry in fail_calls, which is spent when it fires, this flag stays in force until it
  // is cleared, so the open and the create both fail.
  dos.faults().no_free_handle = true;
  EXPECT_EQ(Open("C:\\A.DAT").ax, kTooManyOpenFiles);
  EXPECT_EQ(Create("C:\\B.DAT").ax, kTooManyOpenFiles);
  EXPECT_FALSE(fs::exists(Host("B.DAT")));
  dos.faults().no_free_handle = false;
  EXPECT_FALSE(Open("C:\\A.DAT").carry);
}

TEST_F(KernelFiles, AFullDiskStoresWhatFitsAndReportsTheShorterCount) {
  dos.faults().disk_free_bytes = 10;
  const uint16_t handle = MustCreate("C:\\FULL.DAT");
  EXPECT_EQ(Write(handle, "abcd").ax, 4);
  const Reply short_write = Write(handle, "efghijklmn");
  // A full disk is not reported by carry. The program has to compare AX with the count it asked
  // for: after 4 of the 10 free bytes are used, 6 of these 10 are stored.
  EXPECT_FALSE(short_write.carry);
  EXPECT_EQ(short_write.ax, 6);
  EXPECT_EQ(HostFile("FULL.DAT"), "abcdefghij");
  EXPECT_EQ(dos.faults().disk_free_bytes, 0u);
  EXPECT_EQ(Write(handle, "x").ax, 0);
  // Overwriting takes no space.
  Seek(handle, msdos::kSeekFromStart, 0);
  EXPECT_EQ(Write(handle, "ABC").ax, 3);
  EXPECT_EQ(HostFile("FULL.DAT"), "ABCdefghij");
}

// Space is charged when a file grows and returned when it shrinks: cutting ten bytes to six frees
// 4, and the create that empties the file frees the other 6.
TEST_F(KernelFiles, TruncationGivesDiskSpaceBack) {
  PutHostFile("OLD.DAT", "0123456789");
  dos.faults().disk_free_bytes = 0;
  const uint16_t handle = MustOpen("C:\\OLD.DAT");
  Seek(handle, msdos::kSeekFromStart, 6);
  Write(handle, "");
  EXPECT_EQ(dos.faults().disk_free_bytes, 4u);
  Close(handle);
  Close(MustCreate("C:\\OLD.DAT"));
  EXPECT_EQ(dos.faults().disk_free_bytes, 10u);
  const uint16_t again = MustOpen("C:\\OLD.DAT");
  EXPECT_EQ(Write(again, "0123456789xyz").ax, 10);
}

TEST_F(KernelFiles, AWriteBeyondTheEndCountsTheGapAgainstTheDisk) {
  dos.faults().disk_free_bytes = 8;
  const uint16_t handle = MustCreate("C:\\GAP.DAT");
  Seek(handle, msdos::kSeekFromStart, 5);
  // Five of the eight free bytes go to the gap before position 5, which leaves room for "abc"
  // only. The file then ends at 5 + 3 = 8.
  EXPECT_EQ(Write(handle, "abcdef").ax, 3);
  EXPECT_EQ(fs::file_size(Host("GAP.DAT")), 8u);
}

// --- what the host holds ------------------------------------------------------

// Host entries that are no DOS file, or that reach beyond the drive by another
// name: each is refused for writing, and all but a hard link for reading, so
// that nothing outside changes and no read waits or runs without end.
class KernelHostEntries : public DosFixture {
 protected:
  enum class Kind { kFifo, kCharacterDevice, kDirectory, kHardLink };
  // Makes C:\ENTRY as the kind; false when the host does not let it be made.
  bool Make(Kind kind) {
    const fs::path path = Host("ENTRY");
    switch (kind) {
      case Kind::kFifo:
        // Opening a FIFO for reading normally waits until someone opens it for writing. A kernel
        // that opened it without looking first would hang here.
        return mkfifo(path.c_str(), 0644) == 0;
      case Kind::kCharacterDevice:  // the zero device: reads never end
        return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
      case Kind::kDirectory:
        return fs::create_directory(path);
      case Kind::kHardLink:
        std::ofstream(outside.path() / "victim") << "keep";
        // A hard link can only be made within one filesystem, so the outside directory and the
        // drive's directory have to share one.
        return link((outside.path() / "victim").c_str(), path.c_str()) == 0;
    }
    return false;
  }
  // A directory of its own beside the drive's, so that a write which escaped through the link
  // would alter a file the drive does not contain.
  ScratchDirectory outside;
};

TEST_F(KernelHostEntries, OnlyRegularFilesWithOneNameAreWritten) {
  struct Case {
    const char* name;
    Kind kind;
    bool readable;
  } const cases[] = {
      {"FIFO", Kind::kFifo, false},
      {"character device", Kind::kCharacterDevice, false},
      {"directory", Kind::kDirectory, false},
      {"file with a second name outside the drive", Kind::kHardLink, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("ENTRY"));
    if (!Make(c.kind)) {
      // Only a device node needs a privilege that a container may withhold.
      if (c.kind != Kind::kCharacterDevice) ADD_FAILURE() << "the host refused to make it";
      continue;
    }
    // Both kinds of write access must be refused at the open. The create that follows is checked
    // separately, because it would empty the file without a single write call.
    for (const uint8_t access : {msdos::kWriteAccess, msdos::kReadWriteAccess}) {
      const Reply open = Open("C:\\ENTRY", access);
      EXPECT_TRUE(open.carry) << "access " << int{access};
      EXPECT_EQ(open.ax, kAccessDenied) << "access " << int{access};
    }
    const Reply create = Create("C:\\ENTRY");
    EXPECT_TRUE(create.carry);
    EXPECT_EQ(create.ax, kAccessDenied);
    const Reply read = Open("C:\\ENTRY", msdos::kReadAccess);
    EXPECT_EQ(!read.carry, c.readable);
    if (read.carry) {
      EXPECT_EQ(read.ax, kAccessDenied);
    } else {
      std::string data;
      Read(read.ax, 100, &data);
      EXPECT_EQ(data, "keep");
      Close(read.ax);
    }
    // Asking for the size follows the same rule as opening for reading, so what cannot be read has
    // no size either.
    EXPECT_EQ(dos.FileBytes("C:\\ENTRY").has_value(), c.readable);
    // Deleting removes a DOS file; a hard link loses only the drive's name.
    const Reply removed = Delete("C:\\ENTRY");
    EXPECT_EQ(removed.carry, !c.readable);
    if (removed.carry) {
      EXPECT_EQ(removed.ax, kAccessDenied);
      // The status is taken without following links, so the entry itself is what must still be
      // there.
      EXPECT_TRUE(fs::exists(fs::symlink_status(Host("ENTRY"))));
    }
  }
  // The hard link was refused for writing, read and then deleted under its name on the drive. The
  // file must survive all of that under its outside name.
  std::ifstream victim(outside.path() / "victim");
  std::string content;
  victim >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(KernelFiles, AFileLargerThanThirtyTwoBitsIsNotOpenedButCanBeCreatedAfresh) {
  PutHostFile("HUGE.DAT", "");
  fs::resize_file(Host("HUGE.DAT"), (uint64_t{1} << 32) + 1);  // sparse
  for (const uint8_t access : {msdos::kReadAccess, msdos::kReadWriteAccess}) {
    // The size is one byte more than 2^32, so its end cannot be expressed in DX:AX. Reading is
    // refused along with writing.
    const Reply open = Open("C:\\HUGE.DAT", access);
    EXPECT_TRUE(open.carry);
    EXPECT_EQ(open.ax, kAccessDenied);
  }
  EXPECT_EQ(fs::file_size(Host("HUGE.DAT")), (uint64_t{1} << 32) + 1);
  // Create discards the old content, so the old size is no obstacle. Afterwards the file is an
  // ordinary small one.
  const uint16_t handle = MustCreate("C:\\HUGE.DAT");
  EXPECT_EQ(Write(handle, "new").ax, 3);
  Close(handle);
  EXPECT_EQ(HostFile("HUGE.DAT"), "new");
}

TEST_F(KernelFiles, PositionsStopAtTheLastThirtyTwoBitByteAndNeverWrap) {
  // The largest size that still has an expressible end. One byte less than 2^32, it is opened,
  // where the file in the test before was not.
  constexpr uint64_t kLargest = 0xFFFFFFFF;
  PutHostFile("EDGE.DAT", "");
  fs::resize_file(Host("EDGE.DAT"), kLargest);
  const uint16_t handle = MustOpen("C:\\EDGE.DAT");
  Reply end = Seek(handle, msdos::kSeekFromEnd, 0);
  EXPECT_FALSE(end.carry);
  EXPECT_EQ(end.dx, 0xFFFF);
  EXPECT_EQ(end.ax, 0xFFFF);
  // Nothing fits after the last position: no byte is written, the size stays.
  const Reply write = Write(handle, "abc");
  EXPECT_FALSE(write.carry);
  EXPECT_EQ(write.ax, 0);
  EXPECT_EQ(fs::file_size(Host("EDGE.DAT")), kLargest);
  EXPECT_EQ(Read(handle, 16).ax, 0);
  // One step further would be 2^32, which wraps to 0 in 32 bits. The move is refused, and the
  // later reads confirm that no wrap took place.
  EXPECT_EQ(Seek(handle, msdos::kSeekFromCurrent, 1).ax, kInvalidFunction);
  // A read that reaches the end stops there, and the next one reads nothing.
  Seek(handle, msdos::kSeekFromEnd, -10);
  EXPECT_EQ(Read(handle, 16).ax, 10);
  EXPECT_EQ(Read(handle, 16).ax, 0);
  end = Seek(handle, msdos::kSeekFromCurrent, 0);
  EXPECT_EQ(end.dx, 0xFFFF);
  EXPECT_EQ(end.ax, 0xFFFF);
  Close(handle);
}

TEST_F(KernelFiles, FileBytesFollowsWhatDosWroteAndAsksTheHostOtherwise) {
  PutHostFile("HOST.DAT", "on host");
  PutHostFile("SUB/INNER.DAT", "12");
  const uint16_t handle = MustCreate("C:\\SUB\\W.DAT");
  EXPECT_EQ(dos.FileBytes("C:\\SUB\\W.DAT"), 0u);
  Write(handle, "hello");
  EXPECT_EQ(dos.FileBytes("C:\\SUB\\W.DAT"), 5u);
  // Names are compared without regard to case, so the lower-case spelling finds the same file and
  // its current size.
  EXPECT_EQ(dos.FileBytes("c:\\sub\\w.dat"), 5u);
  Seek(handle, msdos::kSeekFromStart, 2);
  Write(handle, "");  // cut at the pointer
  EXPECT_EQ(dos.FileBytes("C:\\SUB\\W.DAT"), 2u);
  Close(handle);
  EXPECT_EQ(dos.FileBytes("C:\\SUB\\W.DAT"), 2u);

  // No size is given for a missing file, a directory, another drive, or a path with ".." in it,
  // even though HOST.DAT itself exists in the root.
  struct Case {
    const char* name;
    std::optional<uint64_t> bytes;
  } const cases[] = {
      {"C:\\HOST.DAT", 7},
      {"C:\\SUB\\INNER.DAT", 2},
      {"C:\\MISSING.DAT", std::nullopt},
      {"C:\\SUB", std::nullopt},
      {"C:\\..\\HOST.DAT", std::nullopt},
      {"Q:\\HOST.DAT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dos.FileBytes(c.name), c.bytes) << c.name;

  EXPECT_FALSE(Delete("C:\\SUB\\W.DAT").carry);
  EXPECT_EQ(dos.FileBytes("C:\\SUB\\W.DAT"), std::nullopt);
}

// A file the stand-in closed is its own record only in the epoch it was
// checked in: another program may change or remove it before the next.
TEST_F(KernelFiles, FileBytesSeesAClosedFileChangedOnTheHostInALaterEpoch) {
  // The first pass runs before any epoch has been announced, so a host change shows without
  // further notice. In the second pass the test announces a new epoch before each point where a
  // change has to be seen.
  for (const bool epochs : {false, true}) {
    if (epochs) dos.NewHostEpoch();
    const uint16_t handle = MustCreate("C:\\W.DAT");
    Write(handle, "hello");
    Close(handle);
    EXPECT_EQ(dos.FileBytes("C:\\W.DAT"), 5u) << epochs;
    if (epochs) dos.NewHostEpoch();
    PutHostFile("W.DAT", "longer, on the host");
    EXPECT_EQ(dos.FileBytes("C:\\W.DAT"), 19u) << epochs;
    if (epochs) dos.NewHostEpoch();
    fs::remove(Host("W.DAT"));
    EXPECT_EQ(dos.FileBytes("C:\\W.DAT"), std::nullopt) << epochs;
  }
}

// A row line's calls, once the files and directories are known, allocate nothing.
TEST_F(KernelFiles, TheFileCallsAllocateNothingOnceWarm) {
  PutHostFile("SUB/SPOOL.TMP", std::string(300, 'r'));
  // Both strings are made before the counting starts; building them inside row_line could allocate
  // and be mistaken for the kernel's doing.
  const std::string spool = "C:\\SUB\\SPOOL.TMP";
  const std::string row = "0123456789";
  auto row_line = [&] {
    Reply open = Open(spool);
    Seek(open.ax, msdos::kSeekFromEnd, 0);
    Write(open.ax, row);
    Close(open.ax);
    open = Open(spool);
    while (Read(open.ax, 10).ax != 0) {
    }
    Close(open.ax);
  };
  // The first run fills whatever the kernel keeps for known files and directories. Only the second
  // is counted, so this call must stay ahead of the counter.
  row_line();
  testing_support::CountAllocations count;
  row_line();
  EXPECT_EQ(count.count(), 0u);
}

// --- memory -------------------------------------------------------------------

using KernelMemory = DosFixture;

// Checks the control blocks in model memory against MemoryBlocks: one paragraph
// before each block, 'M' but for the last 'Z', no gaps, the last ending at A000h.
void ExpectArenaConsistent(const pc::Machine& machine,
                           const std::vector<msdos::MemoryBlock>& blocks) {
  // An ASSERT in a helper leaves only the helper, so the calling test goes on. Callers that index
  // the list afterwards make their own size checks where they need them.
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front().segment, msdos::kFirstMcbSegment + 1);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The block's segment is its first usable paragraph, and the control block is the paragraph
    // before it: the mark at byte 0, the owner at byte 1 and the size in paragraphs at byte 3.
    const auto mcb = static_cast<uint16_t>(blocks[i].segment - 1);
    const bool last = i + 1 == blocks.size();
    EXPECT_EQ(machine.ReadByte({mcb, 0}), last ? msdos::kMcbLast : msdos::kMcbMember) << i;
    EXPECT_EQ(machine.ReadWord({mcb, 1}), blocks[i].owner) << i;
    EXPECT_EQ(machine.ReadWord({mcb, 3}), blocks[i].paragraphs) << i;
    // Computed in 32 bits so that a wrong size shows up as a wrong end and cannot wrap around to a
    // plausible one.
    const uint32_t end = uint32_t{blocks[i].segment} + blocks[i].paragraphs;
    if (last) {
      EXPECT_EQ(end, msdos::kArenaEndSegment);
    } else {
      EXPECT_EQ(end + 1, blocks[i + 1].segment) << i;
      // Owner 0 marks a free block. Two free neighbours must have been joined, or a request that
      // fits both together would be turned down.
      EXPECT_FALSE(blocks[i].owner == 0 && blocks[i + 1].owner == 0) << "unmerged at " << i;
    }
  }
}

TEST_F(KernelMemory, TheArenaStartsWithTheShellsPspAndOneFreeBlock) {
  const auto blocks = dos.MemoryBlocks();
  ExpectArenaConsistent(machine, blocks);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].segment, dos.root_psp());
  EXPECT_EQ(blocks[0].owner, dos.root_psp());
  EXPECT_EQ(blocks[1].owner, 0);
  EXPECT_EQ(dos.current_psp(), dos.root_psp());
}

TEST_F(KernelMemory, AllocateFreeAndResizeKeepTheChainWhole) {
  const Reply a = Call(msdos::kAllocateMemory, 0, 0x100);
  const Reply b = Call(msdos::kAllocateMemory, 0, 0x200);
  ASSERT_FALSE(a.carry);
  ASSERT_FALSE(b.carry);
  // The blocks are adjacent: 100h paragraphs for a, plus one for the control block of b.
  EXPECT_EQ(b.ax, a.ax + 0x101);
  ExpectArenaConsistent(machine, dos.MemoryBlocks());

  // Freeing a and refilling it: first fit puts the smaller block back there.
  machine.regs().es = a.ax;
  EXPECT_FALSE(Call(msdos::kFreeMemory).carry);
  ExpectArenaConsistent(machine, dos.MemoryBlocks());
  // Of the 100h freed paragraphs, this takes 80h. One more holds the control block of the rest,
  // which leaves a free block of 7Fh.
  const Reply c = Call(msdos::kAllocateMemory, 0, 0x80);
  EXPECT_EQ(c.ax, a.ax);
  ExpectArenaConsistent(machine, dos.MemoryBlocks());

  // b grows into the free space after it, then shrinks.
  machine.regs().es = b.ax;
  EXPECT_FALSE(Call(msdos::kResizeMemory, 0, 0x300).carry);
  machine.regs().es = b.ax;
  // Shrinking returns the paragraphs after the block, which have to join the free block that
  // follows. The consistency check below would report them as unmerged otherwise.
  EXPECT_FALSE(Call(msdos::kResizeMemory, 0, 0x10).carry);
  const auto blocks = dos.MemoryBlocks();
  ExpectArenaConsistent(machine, blocks);
  const auto found = std::find_if(blocks.begin(), blocks.end(),
                                  [&](const msdos::MemoryBlock& m) { return m.segment == b.ax; });
  ASSERT_NE(found, blocks.end());
  EXPECT_EQ(found->paragraphs, 0x10);
  EXPECT_EQ(found->owner, dos.root_psp());
}

TEST_F(KernelMemory, MemoryErrors) {
  const Reply too_big = Call(msdos::kAllocateMemory, 0, 0xFFFF);
  EXPECT_TRUE(too_big.carry);
  EXPECT_EQ(too_big.ax, msdos::kInsufficientMemory);
  // A failed request reports the largest block to be had. The free memory is in one piece here, at
  // the end of the chain, so that is the last block's size.
  EXPECT_EQ(too_big.bx, dos.MemoryBlocks().back().paragraphs);

  // Placed directly after the shell's PSP, this block is what keeps the PSP's block from growing,
  // so the resize below can offer no more than its present size.
  const Reply block = Call(msdos::kAllocateMemory, 0, 0x10);
  machine.regs().es = dos.root_psp();
  const Reply grow = Call(msdos::kResizeMemory, 0, 0x20);
  EXPECT_TRUE(grow.carry);
  EXPECT_EQ(grow.ax, msdos::kInsufficientMemory);
  EXPECT_EQ(grow.bx, msdos::kPspParagraphs);

  // One paragraph into the block, so the paragraph before it is the program's own memory and holds
  // no control block.
  machine.regs().es = static_cast<uint16_t>(block.ax + 1);
  const Reply bad_free = Call(msdos::kFreeMemory);
  EXPECT_TRUE(bad_free.carry);
  EXPECT_EQ(bad_free.ax, msdos::kInvalidMemoryBlock);
  ExpectArenaConsistent(machine, dos.MemoryBlocks());
}

TEST_F(KernelMemory, ADamagedChainIsReported) {
  // Overwrites the mark of the first control block in model memory. The next request has to walk
  // the chain there and find it broken.
  machine.WriteByte({msdos::kFirstMcbSegment, 0}, 0);
  const Reply reply = Call(msdos::kAllocateMemory, 0, 1);
  EXPECT_TRUE(reply.carry);
  EXPECT_EQ(reply.ax, msdos::kMemoryBlocksDestroyed);
}

// --- programs -----------------------------------------------------------------

class KernelExec : public DosFixture {
 protected:
  // Returns a pointer into the vector passed in, or null if no block starts at that segment. The
  // vector must outlive the pointer; a temporary lasts only to the end of its statement.
  const msdos::MemoryBlock* BlockAt(const std::vector<msdos::MemoryBlock>& blocks,
                                    uint16_t segment) {
    for (const auto& block : blocks) {
      if (block.segment == segment) return &block;
    }
    return nullptr;
  }
};

// What a program finds at its entry is copied out here, because Exec puts the caller's registers
// back before the test can look.
struct SeenAtEntry {
  pc::Registers registers;
  uint16_t load_segment = 0;
  uint16_t current_psp = 0;
};

TEST_F(KernelExec, LoadsThePspImageAndRegistersAsDosDoes) {
  SeenAtEntry seen;
  TestProgram program(
      [&](pc::Cpu& cpu, uint16_t load) {
        seen.registers = cpu.regs();
        seen.load_segment = load;
        cpu.regs().set_ah(msdos::kGetPspAlias);
        cpu.Int(msdos::kDosInterrupt);
        seen.current_psp = cpu.regs().bx;
        EndProgram(cpu, 3);
      },
      /*load_image_bytes=*/100, /*min_extra=*/0x20, /*max_extra=*/0x20);
  // Relative to the load segment. The image of 100 bytes rounds up to 7 paragraphs, so the stack
  // starts right after it, and SS must become PSP + 16 + 7.
  program.header.initial_ss = 7;
  program.header.initial_sp = 0x0200;
  std::vector<uint8_t> image_seen;
  program.code.push_back({0, 0x40, [&](pc::Cpu&, uint16_t) {}});
  // Wraps the first routine: the old one is copied into entry before the assignment, and the new
  // one checks memory and then calls it. The program still ends through the original code.
  program.code[0].code = [&, entry = program.code[0].code](pc::Cpu& cpu, uint16_t load) {
    image_seen.resize(100);
    cpu.ReadBlock({load, 0}, image_seen);
    EXPECT_TRUE(machine.HasRoutine({load, 0x40}));
    const uint16_t psp = cpu.regs().ds;
    EXPECT_EQ(cpu.ReadByte({psp, 0}), 0xCD);
    EXPECT_EQ(cpu.ReadByte({psp, 1}), 0x20);
    // The block's top: 16 paragraphs of PSP, 7 of image and the 20h extra ones, of which minimum
    // and maximum are equal so that the sum is fixed.
    EXPECT_EQ(cpu.ReadWord({psp, msdos::kPspMemoryTopOffset}), psp + 16 + 7 + 0x20);
    EXPECT_EQ(cpu.ReadWord({psp, msdos::kPspParentOffset}), dos.root_psp());
    EXPECT_EQ(cpu.ReadByte({psp, 0x80}), 0);
    EXPECT_EQ(cpu.ReadByte({psp, 0x81}), 0x0D);
    entry(cpu, load);
  };

  const msdos::ExecResult result = dos.Exec(program.executable(), "C:\\PLUG\\TEST.EXE");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.resident);
  EXPECT_EQ(seen.registers.ds, result.psp);
  EXPECT_EQ(seen.registers.es, result.psp);
  EXPECT_EQ(seen.load_segment, result.psp + 16);
  EXPECT_EQ(seen.registers.cs, result.psp + 16);
  EXPECT_EQ(seen.registers.ss, result.psp + 16 + 7);
  EXPECT_EQ(seen.registers.sp, 0x0200);
  EXPECT_EQ(seen.current_psp, result.psp);
  EXPECT_EQ(image_seen, std::vector<uint8_t>(program.image.begin(), program.image.end()));
}

TEST_F(KernelExec, TheEntryRoutineRunsAtItsPlaceInTheImage) {
  uint16_t cs_seen = 0;
  TestProgram program([](pc::Cpu&, uint16_t) {});
  // The constructor needs some routine, but this test wants its own place for it, so the list is
  // emptied and filled again. Segment 2 and offset 10h must match the header's CS and IP, or the
  // program would start where no routine is.
  program.code.clear();
  program.code.push_back({2, 0x10, [&](pc::Cpu& cpu, uint16_t) {
                            cs_seen = cpu.regs().cs;
                            EndProgram(cpu, 0);
                          }});
  program.header.initial_cs = 2;
  program.header.initial_ip = 0x10;
  const auto result = dos.Exec(program.executable(), "C:\\T.EXE");
  EXPECT_EQ(cs_seen, result.psp + 16 + 2);
}

TEST_F(KernelExec, TheEnvironmentHoldsTheStringsThenTheProgramPath) {
  std::vector<uint8_t> env_seen;
  uint16_t env_paragraphs = 0, env_owner = 0;
  TestProgram program([&](pc::Cpu& cpu, uint16_t) {
    const uint16_t env = cpu.ReadWord({cpu.regs().ds, msdos::kPspEnvironmentOffset});
    // The paragraph before the environment is its control block, which gives its size at byte 3
    // and its owner at byte 1.
    env_paragraphs = cpu.ReadWord({static_cast<uint16_t>(env - 1), 3});
    env_owner = cpu.ReadWord({static_cast<uint16_t>(env - 1), 1});
    env_seen.resize(env_paragraphs * 16u);
    cpu.ReadBlock({env, 0}, env_seen);
    EndProgram(cpu, 0);
  });
  const auto result = dos.Exec(program.executable(), "C:\\PLUG\\TEST.EXE", {"PATH=C:\\", "X=1"});
  // The length is given explicitly because the text contains zero bytes, and a plain C string
  // would end at the first. For 34 bytes, (34 + 15) / 16 gives 3 paragraphs.
  const std::string expected("PATH=C:\\\0X=1\0\0\x01\0C:\\PLUG\\TEST.EXE\0", 34);
  EXPECT_EQ(env_paragraphs, (expected.size() + 15) / 16);
  EXPECT_EQ(env_owner, result.psp);
  EXPECT_EQ(std::string(env_seen.begin(), env_seen.begin() + std::ssize(expected)), expected);
}

TEST_F(KernelExec, AnEmptyEnvironmentStartsWithTheEmptyString) {
  std::string env_seen;
  TestProgram program([&](pc::Cpu& cpu, uint16_t) {
    const uint16_t env = cpu.ReadWord({cpu.regs().ds, msdos::kPspEnvironmentOffset});
    for (uint16_t i = 0; i < 12; ++i) env_seen += static_cast<char>(cpu.ReadByte({env, i}));
    EndProgram(cpu, 0);
  });
  dos.Exec(program.executable(), "C:\\QUARN.EXE");
  // Without strings the list is a single zero byte, followed by the word 0001h and the path.
  // Twelve bytes reach as far as "C:\QUARN.", enough to fix where the path starts.
  EXPECT_EQ(env_seen, std::string("\0\x01\0C:\\QUARN.EXE", 16).substr(0, 12));
}

TEST_F(KernelExec, ExtraParagraphsAreTheMaximumWhenFreeElseWhatIsLeft) {
  struct Case {
    uint16_t min_extra, max_extra;
    bool to_arena_end;
  } const cases[] = {{0xBE, 0xBE, false}, {0x10, 0xFFFF, true}, {0, 0, false}};
  for (const Case& c : cases) {
    uint16_t top = 0, psp = 0;
    TestProgram program(
        [&](pc::Cpu& cpu, uint16_t) {
          psp = cpu.regs().ds;
          top = cpu.ReadWord({psp, msdos::kPspMemoryTopOffset});
          EndProgram(cpu, 0);
        },
        6336, c.min_extra, c.max_extra);
    dos.Exec(program.executable(), "C:\\T.EXE");
    if (c.to_arena_end) {
      EXPECT_EQ(top, msdos::kArenaEndSegment);
    } else {
      // The image of 6336 bytes is 396 paragraphs, so with a maximum of BEh, or 190, the block is
      // 16 + 396 + 190 = 602 paragraphs.
      EXPECT_EQ(top - psp, 16 + 396 + c.max_extra);
    }
  }
}

TEST_F(KernelExec, AProgramThatDoesNotFitIsNotLoaded) {
  const auto before = dos.MemoryBlocks();
  bool ran = false;
  // The minimum of A000h paragraphs is by itself as much as the whole space below A000h, so
  // loading must fail before the program runs.
  TestProgram program([&](pc::Cpu&, uint16_t) { ran = true; }, 0x1000, 0xA000, 0xA000);
  try {
    dos.Exec(program.executable(), "C:\\HUGE.EXE");
    ADD_FAILURE() << "loaded";
  } catch (const msdos::DosError& error) {
    EXPECT_EQ(error.code(), msdos::kInsufficientMemory);
  }
  EXPECT_FALSE(ran);
  const auto after = dos.MemoryBlocks();
  ASSERT_EQ(after.size(), before.size());
  // Sizes equal to those before show that whatever was allocated during the attempt, the
  // environment included, was given back.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].paragraphs, before[i].paragraphs);
}

TEST_F(KernelExec, EndProgramFreesEveryBlockClosesHandlesAndRemovesRoutines) {
  PutHostFile("A.DAT", "a");
  const auto before = dos.MemoryBlocks();
  const int descriptors_before = OpenHostDescriptors();
  uint16_t psp = 0, load = 0;
  TestProgram program([&](pc::Cpu& cpu, uint16_t load_segment) {
    psp = cpu.regs().ds;
    load = load_segment;
    MustOpen("C:\\A.DAT");
    MustCreate("C:\\B.DAT");
    cpu.regs().set_ah(msdos::kAllocateMemory);
    cpu.regs().bx = 0x40;
    cpu.Int(msdos::kDosInterrupt);
    EXPECT_FALSE(cpu.regs().carry);
    // Five handles inherited from the shell and the two just opened. The lookup uses the program's
    // own PSP, which is current while it runs.
    EXPECT_EQ(dos.OpenHandles(psp).size(), 7u);
    EndProgram(cpu, 0);
  });
  const auto result = dos.Exec(program.executable(), "C:\\T.EXE");
  EXPECT_FALSE(result.resident);
  EXPECT_TRUE(dos.OpenHandles(psp).empty());
  // Closing the program's files may leave some descriptors in reserve, so the bound allows for the
  // number that may be kept.
  EXPECT_LE(OpenHostDescriptors(), descriptors_before + msdos::kKeptClosedFiles);
  EXPECT_FALSE(machine.HasRoutine({load, 0}));
  const auto after = dos.MemoryBlocks();
  ExpectArenaConsistent(machine, after);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Equal sizes and owners mean that the program's block, its environment and the extra 40h
    // paragraphs have all returned to the free block.
    EXPECT_EQ(after[i].paragraphs, before[i].paragraphs);
    EXPECT_EQ(after[i].owner, before[i].owner);
  }
}

TEST_F(KernelExec, StayResidentKeepsExactlyTheParagraphsAskedAndTheEnvironment) {
  PutHostFile("A.DAT", "abc");
  uint16_t psp = 0, env = 0, load = 0, handle = 0;
  TestProgram program(
      [&](pc::Cpu& cpu, uint16_t load_segment) {
        psp = cpu.regs().ds;
        load = load_segment;
        env = cpu.ReadWord({psp, msdos::kPspEnvironmentOffset});
        handle = MustOpen("C:\\A.DAT");
        // The block had 16 + 16 + 40h = 60h paragraphs at this point. Asking for 25h makes the
        // kernel split it and free the remainder.
        StayResident(cpu, 0x25);
      },
      0x100, 0x40, 0x40);
  const auto result = dos.Exec(program.executable(), "C:\\TSR.EXE");
  EXPECT_TRUE(result.resident);
  EXPECT_EQ(result.psp, psp);
  EXPECT_EQ(result.kept_paragraphs, 0x25);
  const auto blocks = dos.MemoryBlocks();
  ExpectArenaConsistent(machine, blocks);
  const auto* program_block = BlockAt(blocks, psp);
  const auto* env_block = BlockAt(blocks, env);
  ASSERT_NE(program_block, nullptr);
  ASSERT_NE(env_block, nullptr);
  EXPECT_EQ(program_block->paragraphs, 0x25);
  EXPECT_EQ(program_block->owner, psp);
  EXPECT_EQ(env_block->owner, psp);
  // The next block starts after the 25h kept paragraphs and one more for its control block, hence
  // 26h.
  const auto* after = BlockAt(blocks, static_cast<uint16_t>(psp + 0x26));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->owner, 0);
  EXPECT_TRUE(machine.HasRoutine({load, 0}));

  // Its handles stay open in its own process, not in the shell's.
  EXPECT_EQ(dos.current_psp(), dos.root_psp());
  EXPECT_EQ(Read(handle, 1).ax, kInvalidHandle);
  // Handle numbers are looked up in the current process, so the resident program's file can be
  // read only after switching to its PSP. A resident program's own code has to do the same.
  dos.SetCurrentPsp(psp);
  std::string data;
  Read(handle, 3, &data);
  EXPECT_EQ(data, "abc");
}

TEST_F(KernelExec, StayResidentWithTheWholeBlockKeepsItWhole) {
  uint16_t psp = 0, top = 0;
  TestProgram program(
      [&](pc::Cpu& cpu, uint16_t) {
        psp = cpu.regs().ds;
        top = cpu.ReadWord({psp, msdos::kPspMemoryTopOffset});
        // Asks for the exact size of the block, so nothing is left to split off, not even the
        // paragraph a control block would need.
        StayResident(cpu, static_cast<uint16_t>(top - psp));
      },
      6336, 0xBE, 0xBE);
  const auto result = dos.Exec(program.executable(), "C:\\PLUG\\QUARN.EXE");
  EXPECT_EQ(result.kept_paragraphs, 602);
  EXPECT_EQ(BlockAt(dos.MemoryBlocks(), psp)->paragraphs, 602);
}

TEST_F(KernelExec, ExecRestoresTheCallersRegistersAndProcess) {
  pc::Registers& r = machine.regs();
  r.ax = 0x1111;
  r.bx = 0x2222;
  r.si = 0x3333;
  r.bp = 0x4444;
  r.ds = 0x5555;
  r.es = 0x6666;
  // A copy, since r refers to the live registers that the program is about to change.
  const pc::Registers before = r;
  for (const bool resident : {false, true}) {
    TestProgram program([&](pc::Cpu& cpu, uint16_t) {
      cpu.regs().si = 0;
      cpu.regs().bp = 0;
      // Going resident does not return to the program, so EndProgram is reached only in the other
      // pass.
      if (resident) StayResident(cpu, 0x20);
      EndProgram(cpu, 9);
    });
    dos.Exec(program.executable(), "C:\\T.EXE");
    EXPECT_EQ(machine.regs(), before) << resident;
    EXPECT_EQ(dos.current_psp(), dos.root_psp());
  }
}

TEST_F(KernelExec, AnEntryThatReturnsWithoutEndingIsAFaultAndTheProgramIsUnloaded) {
  const auto before = dos.MemoryBlocks();
  uint16_t load = 0;
  // The body returns without a terminating call. Exec has to treat that as a fault and still undo
  // the load: the process, the memory and the routines.
  TestProgram program([&](pc::Cpu&, uint16_t load_segment) { load = load_segment; });
  EXPECT_THROW(dos.Exec(program.executable(), "C:\\T.EXE"), pc::MachineFault);
  EXPECT_EQ(dos.current_psp(), dos.root_psp());
  EXPECT_EQ(dos.MemoryBlocks().size(), before.size());
  EXPECT_FALSE(machine.HasRoutine({load, 0}));
}

TEST_F(KernelExec, EndingWhileNoProgramRunsIsAFault) {
  // The shell is the current process here and was not started by Exec, so there is no caller to
  // return to.
  EXPECT_THROW(Call(msdos::kEndProgram), pc::MachineFault);
  EXPECT_THROW(Call(msdos::kStayResident, 0, 0, 0, 0x20), pc::MachineFault);
}

TEST_F(KernelExec, AChildInheritsItsParentsHandlesAndTheirPointers) {
  PutHostFile("A.DAT", "0123456789");
  const uint16_t handle = MustOpen("C:\\A.DAT");
  std::string child_read;
  TestProgram program([&](pc::Cpu& cpu, uint16_t) {
    Read(handle, 4, &child_read);
    EndProgram(cpu, 0);
  });
  dos.Exec(program.executable(), "C:\\T.EXE");
  EXPECT_EQ(child_read, "0123");
  std::string data;
  Read(handle, 2, &data);
  // Parent and child share one file pointer, not just the open file: the child's four bytes moved
  // it, so the parent goes on at position 4.
  EXPECT_EQ(data, "45");
}

}  // namespace
}  // namespace msdos_test
