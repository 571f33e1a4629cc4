// SPDX-License-Identifier: GPL-3.0-or-later
#include "msdos/host_fs.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "dos_fixture.h"

namespace msdos_test {
namespace {

using msdos::kAccessDenied;
using msdos::kFileNotFound;
using msdos::kPathNotFound;

// Names of the direct entries, spelled as the host stores them. Directory iteration has no fixed
// order, so sorting is what allows comparison with a literal list. The sort is by byte value,
// putting capitals before small letters. A symbolic link appears under its own name and is not
// entered.
std::vector<std::string> Listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The host names mix capitals and small letters, so neither an all-capital nor an all-small DOS
// name equals them byte for byte, and a match has to ignore case.
class HostNames : public DosFixture {
 protected:
  HostNames() {
    PutHostFile("Data.Txt", "top");
    PutHostFile("Sub/Inner.Bin", "inner");
  }
  // The content DOS reads through the name, or the error of the open.
  std::string ReadThrough(const std::string& name) {
    const Reply open = Open(name, msdos::kReadAccess);
    // AX holds an error code only when carry is set; otherwise it is the handle. Putting the code
    // into the text lets a table expect content or failure in one string, such as "error 2" for a
    // file not found.
    if (open.carry) return "error " + std::to_string(open.ax);
    std::string data;
    Read(open.ax, 100, &data);
    Close(open.ax);
    return data;
  }
};

TEST_F(HostNames, ExistingNamesMatchWhateverTheirCase) {
  struct Case {
    const char* name;
    const char* content;
  } const cases[] = {
      {"C:\\DATA.TXT", "top"},
      {"c:\\data.txt", "top"},
      {"C:\\Data.Txt", "top"},
      {"C:\\SUB\\INNER.BIN", "inner"},
      {"C:/sub/inner.bin", "inner"},
      {"C:\\SUB/Inner.bin", "inner"},
      {"\\sub\\INNER.BIN", "inner"},
      {"C:\\SUB\\..\\DATA.TXT", "top"},
      {"C:\\.\\SUB\\.\\INNER.BIN", "inner"},
      {"C:\\\\SUB\\\\INNER.BIN", "inner"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadThrough(c.name), c.content) << c.name;
}

// An existing part of the path keeps its host spelling and just the new part is put in capitals:
// c:\sub\new.tmp becomes Sub/NEW.TMP. The root listing at the end would also show a stray SUB or
// DATA.TXT made beside the originals.
TEST_F(HostNames, NewNamesAreCreatedInUpperCaseInTheExistingDirectory) {
  Close(MustCreate("c:\\sub\\new.tmp"));
  EXPECT_EQ(Listing(Host("Sub")), (std::vector<std::string>{"Inner.Bin", "NEW.TMP"}));
  // Creating an existing name again keeps its spelling.
  Close(MustCreate("C:\\DATA.TXT"));
  EXPECT_EQ(Listing(drive.path()), (std::vector<std::string>{"Data.Txt", "Sub"}));
}

TEST_F(HostNames, RelativeNamesResolveAgainstTheCurrentDirectory) {
  dos.SetCurrentDirectory('C', "\\SUB");
  EXPECT_EQ(ReadThrough("inner.bin"), "inner");
  EXPECT_EQ(ReadThrough("C:inner.bin"), "inner");
  // From \SUB the two dots lead back to the root, which is still inside the drive.
  EXPECT_EQ(ReadThrough("..\\data.txt"), "top");
  EXPECT_EQ(ReadThrough("\\DATA.TXT"), "top");
  Close(MustCreate("made.here"));
  EXPECT_TRUE(fs::exists(Host("Sub/MADE.HERE")));
}

TEST_F(HostNames, HostPathGivesTheResolvedPath) {
  EXPECT_EQ(dos.HostPath("c:\\sub\\inner.bin"), Host("Sub/Inner.Bin"));
  // The file does not exist, so the path shows the spelling it would get when created. The next
  // case does the same for a whole missing branch.
  EXPECT_EQ(dos.HostPath("C:\\SUB\\NEW.TMP"), Host("Sub/NEW.TMP"));
  EXPECT_EQ(dos.HostPath("C:\\plug\\deeper"), Host("PLUG/DEEPER"));
  EXPECT_EQ(dos.HostPath("C:\\"), drive.path());
  EXPECT_EQ(dos.HostPath("C:\\..\\X"), std::nullopt);
  EXPECT_EQ(dos.HostPath("Q:\\X"), std::nullopt);
  EXPECT_EQ(dos.HostPath("C:\\A*B"), std::nullopt);
}

// The place of the bad character decides the error: in the last part of the name it gives file not
// found, in a directory part path not found. The \x01 literal is split in two because B is a hex
// digit and would otherwise be read as part of the escape, giving 0x1B.
TEST_F(HostNames, ForbiddenCharactersAreRefused) {
  struct Case {
    std::string name;
    uint16_t error;
  } const cases[] = {
      {"C:\\A*B.TXT", kFileNotFound},
      {"C:\\DATA.TX?", kFileNotFound},
      {"C:\\A\"B", kFileNotFound},
      {"C:\\A<B", kFileNotFound},
      {"C:\\A>B", kFileNotFound},
      {"C:\\A|B", kFileNotFound},
      {"C:\\A\x01"
       "B",
       kFileNotFound},
      {"C:\\SU*\\INNER.BIN", kPathNotFound},
      {"C:\\S\tB\\X", kPathNotFound},
      {"C:\\SUB:\\X", kPathNotFound},
  };
  for (const Case& c : cases) {
    const Reply open = Open(c.name);
    EXPECT_TRUE(open.carry) << c.name;
    EXPECT_EQ(open.ax, c.error) << c.name;
    EXPECT_EQ(Create(c.name).ax, c.error) << c.name;
  }
  EXPECT_EQ(Listing(drive.path()), (std::vector<std::string>{"Data.Txt", "Sub"}));
}

// --- confinement ------------------------------------------------------------------

class HostConfinement : public HostNames {
 protected:
  // Both links lie inside the drive but lead out of it, one to a directory and one to a file. The
  // base constructors have already mounted the drive and filled it.
  HostConfinement() {
    std::ofstream(outside.path() / "secret.txt") << "outside";
    fs::create_directory_symlink(outside.path(), Host("Link"));
    fs::create_symlink(outside.path() / "secret.txt", Host("ALIAS.TXT"));
  }
  ScratchDirectory outside;
};

// Climbing is judged by depth: C:\SUB\..\..\secret.txt goes 1, 0, then above the root, and gives
// path not found. A name that meets a link leading out gives access denied instead.
TEST_F(HostConfinement, NamesThatLeaveTheDriveAreRefused) {
  struct Case {
    const char* name;
    uint16_t error;
  } const cases[] = {
      {"C:\\..\\secret.txt", kPathNotFound},   {"C:\\SUB\\..\\..\\secret.txt", kPathNotFound},
      {"..\\secret.txt", kPathNotFound},       {"D:\\secret.txt", kPathNotFound},
      {"C:\\LINK\\secret.txt", kAccessDenied}, {"C:\\link\\SECRET.TXT", kAccessDenied},
      {"C:\\ALIAS.TXT", kAccessDenied},
  };
  for (const Case& c : cases) {
    for (const uint8_t function : {msdos::kOpenFile, msdos::kCreateFile, msdos::kDeleteFile}) {
      const Reply reply = CallWithName(function, c.name, msdos::kReadWriteAccess);
      EXPECT_TRUE(reply.carry) << c.name << " function " << int{function};
      EXPECT_EQ(reply.ax, c.error) << c.name << " function " << int{function};
    }
    EXPECT_EQ(dos.HostPath(c.name), std::nullopt) << c.name;
  }
  std::ifstream in(outside.path() / "secret.txt");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "outside");
  // is_symlink looks at the link itself, so this shows that the delete calls did not remove it.
  EXPECT_TRUE(fs::is_symlink(Host("ALIAS.TXT")));
  EXPECT_EQ(Listing(outside.path()), (std::vector<std::string>{"secret.txt"}));
}

TEST_F(HostConfinement, SetCurrentDirectoryCannotClimbAboveTheRoot) {
  EXPECT_THROW(dos.SetCurrentDirectory('C', "\\.."), std::invalid_argument);
  EXPECT_THROW(dos.SetCurrentDirectory('D', "\\"), std::invalid_argument);
}

TEST_F(HostConfinement, AnUnterminatedNameIsAPathError) {
  std::vector<uint8_t> no_zero(msdos::kNameScanBytes, 'A');
  machine.WriteBlock({kNameSegment, 0}, no_zero);
  machine.WriteByte({kNameSegment, msdos::kNameScanBytes}, 0);
  for (const uint8_t function : {msdos::kOpenFile, msdos::kCreateFile, msdos::kDeleteFile}) {
    // Call is used directly because PutName would write its own terminating zero. Here the zero
    // lies one byte past the scanned range.
    const Reply reply = Call(function, 0, 0, 0, 0, kNameSegment);
    EXPECT_TRUE(reply.carry) << int{function};
    EXPECT_EQ(reply.ax, kPathNotFound) << int{function};
  }
  EXPECT_EQ(Listing(drive.path()),
            (std::vector<std::string>{"ALIAS.TXT", "Data.Txt", "Link", "Sub"}));
  // With its zero as the 256th byte the same name is read.
  machine.WriteByte({kNameSegment, msdos::kNameScanBytes - 1}, 0);
  // File not found, rather than path not found, shows that the name was accepted and looked up.
  EXPECT_EQ(Call(msdos::kOpenFile, 0, 0, 0, 0, kNameSegment).ax, kFileNotFound);
}

// The directories and files a walk keeps open are used again only while their
// names still lead to them.
TEST_F(HostConfinement, AChangeOnTheHostAfterAWalkIsSeenAtTheNextOpen) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* read;       // through C:\SUB\INNER.BIN afterwards
    uint16_t create_error;  // of C:\SUB\NEW.BIN afterwards; 0: made
  } const cases[] = {
      {"directory replaced by a link out of the drive",
       [this] {
         // A file of the same name waits outside, so following the link would return "outside"
         // instead of an error.
         std::ofstream(outside.path() / "Inner.Bin") << "outside";
         fs::rename(Host("Sub"), Host("Old"));
         fs::create_directory_symlink(outside.path(), Host("Sub"));
       },
       "error 5", kAccessDenied},
      {"directory replaced by another",
       [this] {
         fs::rename(Host("Sub"), Host("Old"));
         PutHostFile("Sub/Inner.Bin", "fresh");
       },
       "fresh", 0},
      {"directory removed", [this] { fs::remove_all(Host("Sub")); }, "error 3", kPathNotFound},
      {"directory replaced by a file",
       [this] {
         fs::remove_all(Host("Sub"));
         PutHostFile("Sub", "a file");
       },
       "error 3", kPathNotFound},
      {"file replaced by another",
       [this] {
         PutHostFile("Sub/Next.Bin", "next");
         // The rename puts a different file under the old name. A file kept open from the earlier
         // walk would still read "inner".
         fs::rename(Host("Sub/Next.Bin"), Host("Sub/Inner.Bin"));
       },
       "next", 0},
      {"file replaced by a link out of the drive",
       [this] {
         fs::remove(Host("Sub/Inner.Bin"));
         fs::create_symlink(outside.path() / "secret.txt", Host("Sub/Inner.Bin"));
       },
       "error 5", 0},
      {"file removed", [this] { fs::remove(Host("Sub/Inner.Bin")); }, "error 2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the same tree. remove_all on a link removes the link and not its
    // target, so the outside copy of Inner.Bin needs its own removal, and a leftover Old would get
    // in the way of the renames.
    fs::remove_all(Host("Sub"));
    fs::remove_all(Host("Old"));
    fs::remove_all(outside.path() / "Inner.Bin");
    PutHostFile("Sub/Inner.Bin", "inner");
    // This read must come before the change: it walks the path once, so that whatever the walk
    // keeps is already held when the host changes.
    ASSERT_EQ(ReadThrough("C:\\SUB\\INNER.BIN"), "inner");
    c.change();
    EXPECT_EQ(ReadThrough("C:\\SUB\\INNER.BIN"), c.read);
    const Reply create = Create("C:\\SUB\\NEW.BIN");
    EXPECT_EQ(create.carry ? create.ax : 0, c.create_error);
    if (!create.carry) Close(create.ax);
    // NEW.BIN may not exist, and Sub may be gone or be a file. The error code overload keeps that
    // from throwing.
    std::error_code ignored;
    fs::remove(Host("Sub/NEW.BIN"), ignored);
  }
  EXPECT_EQ(Listing(outside.path()), (std::vector<std::string>{"secret.txt"}));
}

// Zero means the directory exists afterwards, whether made now or already there, as for C:\SUB and
// the root. A file in the way gives access denied here, whereas an open through a file gives path
// not found.
TEST_F(HostConfinement, MakeDirectoriesWalksAsOpensDo) {
  struct Case {
    const char* name;
    uint16_t error;
    const char* made;  // host path that exists afterwards, relative to the drive
  } const cases[] = {
      {"C:\\NEW\\DEEPER\\DEEPEST", 0, "NEW/DEEPER/DEEPEST"},
      {"c:\\sub\\made", 0, "Sub/MADE"},
      {"C:\\SUB", 0, "Sub"},
      {"C:\\", 0, ""},
      {"\\REL\\.\\X\\..\\Y", 0, "REL/Y"},
      {"C:\\LINK\\INSIDE", kAccessDenied, nullptr},
      {"C:\\SUB\\..\\LINK", kAccessDenied, nullptr},
      {"C:\\DATA.TXT\\UNDER", kAccessDenied, nullptr},
      {"C:\\ALIAS.TXT", kAccessDenied, nullptr},
      {"C:\\..\\ABOVE", kPathNotFound, nullptr},
      {"C:\\BAD*\\X", kPathNotFound, nullptr},
      {"Q:\\X", kPathNotFound, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos.MakeDirectories(c.name), c.error) << c.name;
    if (c.made != nullptr) {
      EXPECT_TRUE(fs::is_directory(Host(c.made))) << c.name;
    }
  }
  // X is cancelled by the two dots after it, so REL\.\X\..\Y makes REL and Y but never X.
  EXPECT_FALSE(fs::exists(Host("REL/X")));
  EXPECT_EQ(Listing(outside.path()), (std::vector<std::string>{"secret.txt"}));
}

// A directory on the way swapped for a link while directories are made: what is
// made is made inside the drive or not at all.
TEST_F(HostConfinement, MakeDirectoriesNeverFollowsALinkSwappedIn) {
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The other thread works in the same directory, so these calls can fail at any point. An
    // exception leaving the thread would end the whole test program.
    std::error_code ignored;
    while (!stop) {
      fs::remove_all(Host("RACE"), ignored);
      fs::create_directory(Host("RACE"), ignored);
      fs::remove_all(Host("RACE"), ignored);
      fs::create_directory_symlink(outside.path(), Host("RACE"), ignored);
    }
  });
  // Results are not checked, since success and refusal are both valid depending on the moment of
  // the swap. Anything made through the link would stay in the outside directory, because the
  // swapper removes just the link, and the final listing would show it.
  for (int i = 0; i < 600; ++i) {
    dos.MakeDirectories("C:\\RACE\\MADE");
    Close(Create("C:\\RACE\\FILE.TMP").ax);
  }
  // The flag must be set before the join, or the loop would never end. The join must come before
  // the listing and before the captured locals go away.
  stop = true;
  swapper.join();
  EXPECT_EQ(Listing(outside.path()), (std::vector<std::string>{"secret.txt"}));
}

TEST_F(HostNames, EachDriveHasItsOwnRoot) {
  ScratchDirectory second;
  dos.MountDrive('D', second.path());
  Close(MustCreate("D:\\OTHER.DAT"));
  EXPECT_TRUE(fs::exists(second.path() / "OTHER.DAT"));
  EXPECT_EQ(ReadThrough("D:\\DATA.TXT"), "error 2");
  // Mounting D: leaves C: as the current drive, so a name without a drive letter still resolves
  // there.
  EXPECT_EQ(ReadThrough("DATA.TXT"), "top");
}

}  // namespace
}  // namespace msdos_test
