// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/picture_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "apps/base/errors.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using quarn_app::PictureRecord;
using quarn_app::PictureState;
using quarn_app::PictureStore;
using quarn_app::PictureTime;
using quarn_app::PngText;
using quarn_app::RgbImage;
using testing::ElementsAre;

// 2026-12-20T10:15:00Z
const PictureTime kTime{std::chrono::seconds(1'797'761'700)};

// Fills an image with four neutral greys. One step of i adds 7, which is 3 modulo 4, so the first
// row runs 0x00, 0xFF, 0xAA, 0x55 and over again, and i / width shifts each further row by one
// more. In an image 8 wide, pixel 8 gives (56 + 1) % 4 = 1, so the second row starts with 0x55.
RgbImage Greys(int width, int height) {
  constexpr uint8_t kGreys[] = {0x00, 0x55, 0xAA, 0xFF};
  RgbImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) {
    for (int c = 0; c < 3; ++c) image.pixels.push_back(kGreys[(i * 7 + i / width) % 4]);
  }
  return image;
}

// Says 8 by 3 to go with Greys(8, 3); a test that saves another size sets width and rows itself.
// The time is fixed, so that file names and listings can be compared as whole strings.
PictureRecord Record(const std::string& peer, PictureState state = PictureState::kComplete) {
  return {kTime, peer, "Jan", "PA3ABC", 8, 3, state};
}

TEST(PictureTimeTest, WritesAndReadsUtcTimes) {
  EXPECT_EQ(quarn_app::Rfc3339(kTime), "2026-12-20T10:15:00Z");
  EXPECT_EQ(quarn_app::CompactTime(kTime), "20261220T101500Z");
  EXPECT_EQ(quarn_app::ParseRfc3339("2026-12-20T10:15:00Z"), kTime);
  // Only the full form with Z at its very end is read. A missing zone, an offset, or text after
  // the Z gives nullopt, not a time read in part.
  for (const char* bad : {"", "2026-12-20T10:15:00", "2026-12-20T10:15:00+01:00",
                          "2026-12-20T10:15:00Zjunk", "yesterday"}) {
    EXPECT_EQ(quarn_app::ParseRfc3339(bad), std::nullopt) << bad;
  }
}

TEST(PictureStoreTest, CallSignsBecomeFileSafe) {
  EXPECT_EQ(quarn_app::FileSafeCallSign("PE1XYZ-7"), "PE1XYZ-7");
  // One underscore stands for each byte that is replaced: the five bytes ../$( give five of them,
  // and the closing parenthesis one more. No slash or dot is left that could lead to another
  // directory.
  EXPECT_EQ(quarn_app::FileSafeCallSign("../$(rm)"), "_____rm_");
  EXPECT_EQ(quarn_app::FileSafeCallSign("\xE9t\xE9"), "_t_");
  // An empty call sign would leave nothing in front of the time in a file name, so a fixed word
  // takes its place.
  EXPECT_EQ(quarn_app::FileSafeCallSign(""), "picture");
}

TEST(PngIoTest, IndexedPngsKeepEveryPixelAndTheirTextChunks) {
  struct Case {
    const char* name;
    RgbImage image;
    int bit_depth;
    int color_type;
  };
  RgbImage sixteen{16, 1, {}};
  // Only red varies, which makes 16 distinct colours, as many as a 4-bit palette index can tell
  // apart.
  for (int i = 0; i < 16; ++i) sixteen.pixels.insert(sixteen.pixels.end(), {uint8_t(i), 0, 9});
  RgbImage seventeen = sixteen;
  seventeen.width = 17;
  // One colour more than 4 bits can index, which is where the encoder is expected to turn to plain
  // RGB. Width grows along with it, as pixels must hold width * height * 3 bytes, here 51.
  seventeen.pixels.insert(seventeen.pixels.end(), {200, 1, 1});
  const Case cases[] = {
      {"four greys, odd width", Greys(7, 5), 2, PNG_COLOR_TYPE_PALETTE},
      {"one colour", RgbImage{3, 1, std::vector<uint8_t>(9, 0x55)}, 2, PNG_COLOR_TYPE_PALETTE},
      {"sixteen colours", sixteen, 4, PNG_COLOR_TYPE_PALETTE},
      {"seventeen colours", seventeen, 8, PNG_COLOR_TYPE_RGB},
  };
  // The byte 0xE9 is not ASCII and is not valid UTF-8 here; it has to come back unchanged.
  const std::vector<PngText> text = {{"Creation Time", "2026-12-20T10:15:00Z"},
                                     {"peer", "PE1\xE9XYZ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> png = quarn_app::EncodeIndexedPng(c.image, text);
    // Decoding turns palette indexes back into RGB triples, so the pixels compare directly with
    // the image that went in.
    EXPECT_EQ(quarn_app::DecodeRgbPng(png, c.name).pixels, c.image.pixels);
    const quarn_app::PngInfo info = quarn_app::ReadPngInfo(png, c.name);
    EXPECT_EQ(info.width, c.image.width);
    EXPECT_EQ(info.bit_depth, c.bit_depth);
    EXPECT_EQ(info.color_type, c.color_type);
    EXPECT_EQ(info.text, text);
  }
}

TEST(PngIoTest, TheGreyPaletteIsSmallerThanRgb) {
  // These are 82432 pixels: 247296 bytes as RGB but 20608 as 2-bit indexes, before compression.
  // Compression narrows or widens that gap, so the test asks only for less than half.
  const RgbImage image = Greys(224, 368);
  EXPECT_LT(quarn_app::EncodeIndexedPng(image, {}).size(),
            quarn_app::EncodeRgbPng(image).size() / 2);
}

TEST(PngIoTest, BadKeywordsAndBadFilesAreRefused) {
  // A keyword that PNG does not allow is a Failure, while file contents that cannot be read are an
  // InputError as below.
  EXPECT_THROW(quarn_app::EncodeIndexedPng(Greys(2, 2), {{"", "empty key"}}), quarn_app::Failure);
  const std::vector<uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
  EXPECT_THAT([&] { quarn_app::ReadPngInfo(not_png, "x.gif"); },
              testing::ThrowsMessage<quarn_app::InputError>(testing::HasSubstr("x.gif")));
  std::vector<uint8_t> cut = quarn_app::EncodeIndexedPng(Greys(2, 2), {});
  // Twelve bytes keep the 8-byte signature and the length of the first chunk, so the data starts
  // as a real PNG and then breaks off.
  cut.resize(12);
  EXPECT_THROW(quarn_app::ReadPngInfo(cut, "cut.png"), quarn_app::InputError);
}

// googletest makes a new fixture for each test, so file numbers begin at 0001 again in each.
class PictureStoreDirectoryTest : public testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return directory_.path() / name; }
  testing_support::TempDirectory directory_;
};

TEST_F(PictureStoreDirectoryTest, NamesCarryPeerAndTimeAndNeverReplaceAFile) {
  PictureStore store(directory_.path(), "quarn 9.9");
  // Takes number 0002 before the store gets there. The saves must go from 0001 to 0003, and this
  // file must keep its contents.
  std::ofstream(Path("PE1XYZ-20261220T101500Z-0002.png")) << "someone else's";
  EXPECT_EQ(store.Save(Greys(8, 3), Record("PE1XYZ")), Path("PE1XYZ-20261220T101500Z-0001.png"));
  EXPECT_EQ(store.Save(Greys(8, 3), Record("PE1XYZ")), Path("PE1XYZ-20261220T101500Z-0003.png"));
  // A second store, as in the next run, still takes a free number.
  PictureStore next_run(directory_.path(), "quarn 9.9");
  EXPECT_EQ(next_run.Save(Greys(8, 3), Record("PE1XYZ")), Path("PE1XYZ-20261220T101500Z-0004.png"));
  // Numbers are counted for each name apart, so another peer starts at 0001 again. The unfinished
  // picture below does so too, since its suffix makes a different file name.
  EXPECT_EQ(next_run.Save(Greys(8, 3), Record("a/b c")), Path("a_b_c-20261220T101500Z-0001.png"));
  EXPECT_EQ(next_run.Save(Greys(8, 3), Record("PE1XYZ", PictureState::kUnfinished)),
            Path("PE1XYZ-20261220T101500Z-0001-unfinished.png"));
  std::ifstream kept(Path("PE1XYZ-20261220T101500Z-0002.png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
  // A name with a leading dot here would be a file that Save wrote and did not rename or remove.
  for (const auto& entry : fs::directory_iterator(directory_.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary file left";
  }
}

TEST_F(PictureStoreDirectoryTest, ASavedPictureCarriesItsRecord) {
  PictureStore store(directory_.path(), "quarn 9.9");
  const fs::path path = store.Save(Greys(8, 3), Record("PE1XYZ", PictureState::kContinued));
  const quarn_app::PngInfo info = quarn_app::ReadPngInfo(quarn_app::ReadWholeFile(path), "saved");
  EXPECT_EQ(info.Text("Creation Time"), "2026-12-20T10:15:00Z");
  EXPECT_EQ(info.Text("Software"), "quarn 9.9");
  EXPECT_EQ(info.Text("peer"), "PE1XYZ");
  EXPECT_EQ(info.Text("peer_name"), "Jan");
  EXPECT_EQ(info.Text("own"), "PA3ABC");
  EXPECT_EQ(info.Text("width"), "8");
  EXPECT_EQ(info.Text("rows"), "3");
  EXPECT_EQ(info.Text("state"), "continued");
  EXPECT_EQ(info.bit_depth, 2);
}

TEST_F(PictureStoreDirectoryTest, TheListingIsNewestFirstAndSkipsOtherFiles) {
  PictureStore store(directory_.path(), "quarn 9.9");
  PictureRecord older = Record("OLD1");
  // One day back, so this picture belongs last in the listing, with 2026-12-19 as its date.
  older.time = kTime - std::chrono::hours(24);
  const fs::path old_path = store.Save(Greys(8, 3), older);
  const fs::path first = store.Save(Greys(8, 3), Record("PE1XYZ"));
  // The quote and the backslash become underscores in the file name, stay as they are in the text
  // listing and are escaped in JSON.
  PictureRecord wide = Record("PE1\"Q\\");
  wide.width = 224;
  wide.rows = 50;
  const fs::path second = store.Save(Greys(224, 50), wide);
  std::ofstream(Path("notes.png")) << "not a png";
  // A full copy of a recorded picture, so only its leading dot can keep it out of the listing. The
  // directory is left out in spite of its .png ending, and plain.txt for want of one.
  fs::copy_file(old_path, Path(".hidden.png"));
  fs::create_directory(Path("dir.png"));
  std::ofstream(Path("plain.txt")) << "text";
  // A valid PNG without a record: it belongs under unrecorded, while notes.png, which is no PNG at
  // all, belongs under damaged.
  const std::vector<uint8_t> plain = quarn_app::EncodeRgbPng(Greys(2, 2));
  std::ofstream(Path("plain.png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(plain.data()),
             static_cast<std::streamsize>(plain.size()));

  const quarn_app::PictureListing listing = quarn_app::ListPictures(directory_.path());
  ASSERT_EQ(listing.pictures.size(), 3u);
  // Both have the same time. PE1_Q_ and PE1XYZ differ first at the fourth character, where the
  // underscore (0x5F) is greater than X (0x58), and the greater name comes first.
  EXPECT_EQ(listing.pictures[0].path, second);  // within a second, by name
  EXPECT_EQ(listing.pictures[1].path, first);
  EXPECT_EQ(listing.pictures[2].path, old_path);
  EXPECT_THAT(listing.unrecorded, ElementsAre(Path("plain.png")));
  ASSERT_EQ(listing.damaged.size(), 1u);
  EXPECT_EQ(listing.damaged[0].path, Path("notes.png"));

  const std::string text = quarn_app::ListingText(listing);
  EXPECT_THAT(text, testing::StartsWith("2026-12-20T10:15:00Z  PE1\"Q\\     224 × 50   " +
                                        second.string() + "\n"));
  EXPECT_THAT(text, testing::HasSubstr("2026-12-19T10:15:00Z  OLD1"));
  const std::string json = quarn_app::ListingJson(listing);
  EXPECT_THAT(json,
              testing::HasSubstr("{\"time\":\"2026-12-20T10:15:00Z\",\"peer\":\"PE1\\\"Q\\\\\","
                                 "\"peer_name\":\"Jan\",\"own\":\"PA3ABC\",\"width\":224,"
                                 "\"rows\":50,\"state\":\"complete\",\"path\":\"" +
                                 second.string() + "\"}"));
  // No pictures still make a valid JSON array.
  EXPECT_EQ(quarn_app::ListingJson({}), "[]\n");
}

// A name's bytes as the chunk that holds it and as the record reads it back.
struct NameCase {
  const char* what;
  std::string name;
  std::string chunk_value;
  // Whether the chunk itself says that its value is UTF-8; if not, the value is Latin-1.
  bool utf8;
  std::string read_back;
};

TEST_F(PictureStoreDirectoryTest, NamesAreLatin1TextWhereTheyCanBeAndUtf8Otherwise) {
  // The letter ü is C3 BC in UTF-8 and FC in Latin-1, so the second name is stored one byte
  // shorter and read back as C3 BC. Cyrillic has no place in Latin-1 and stays UTF-8. In the last
  // case a lone FC is not valid UTF-8, so it is taken as Latin-1, and the record reads back other
  // bytes than it was given.
  const NameCase cases[] = {
      {"ascii", "Jan", "Jan", false, "Jan"},
      {"utf8 within Latin-1", "J\xC3\xBCrgen", "J\xFCrgen", false, "J\xC3\xBCrgen"},
      {"utf8 past Latin-1", "\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0", "\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0",
       true, "\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0"},
      {"bytes from a link", "J\xFCrgen", "J\xFCrgen", false, "J\xC3\xBCrgen"},
  };
  PictureStore store(directory_.path(), "quarn 9.9");
  for (const NameCase& c : cases) {
    PictureRecord record = Record("PE1XYZ");
    record.peer_name = c.name;
    const fs::path path = store.Save(Greys(8, 3), record);
    const quarn_app::PngInfo info = quarn_app::ReadPngInfo(quarn_app::ReadWholeFile(path), "saved");
    const auto chunk = std::find_if(info.text.begin(), info.text.end(),
                                    [](const PngText& t) { return t.key == "peer_name"; });
    ASSERT_NE(chunk, info.text.end()) << c.what;
    EXPECT_EQ(chunk->value, c.chunk_value) << c.what;
    EXPECT_EQ(chunk->utf8, c.utf8) << c.what;
    const std::optional<PictureRecord> back = quarn_app::RecordFromChunks(info.text);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->peer_name, c.read_back) << c.what;
    fs::remove(path);
  }
}

TEST_F(PictureStoreDirectoryTest, TheJsonListingIsValidForAPathThatIsNotUtf8) {
  PictureStore store(directory_.path(), "quarn 9.9");
  const fs::path saved = store.Save(Greys(8, 3), Record("PE1XYZ"));
  // E9 followed by a dot is not valid UTF-8, but Linux file names may hold such bytes.
  const fs::path odd = directory_.path() / "caf\xE9.png";
  fs::rename(saved, odd);
  const std::string json = quarn_app::ListingJson(quarn_app::ListPictures(directory_.path()));
  const nlohmann::json parsed = nlohmann::json::parse(json);  // throws on invalid UTF-8
  ASSERT_EQ(parsed.size(), 1u);
  const std::string path = parsed[0]["path"];
  EXPECT_THAT(path, testing::EndsWith("caf\xEF\xBF\xBD.png"));  // U+FFFD for the odd byte
  std::string bytes;
  // The replacement character has lost the odd byte, so path_bytes gives the name as numbers, from
  // which the real path can be rebuilt.
  for (const auto& byte : parsed[0]["path_bytes"]) bytes += static_cast<char>(byte.get<int>());
  EXPECT_EQ(bytes, odd.string());
}

TEST_F(PictureStoreDirectoryTest, ADamagedOrHugeFileIsListedAsDamagedBesideTheOthers) {
  PictureStore store(directory_.path(), "quarn 9.9");
  const fs::path good = store.Save(Greys(8, 3), Record("PE1XYZ"));
  const std::vector<uint8_t> bytes = quarn_app::ReadWholeFile(good);
  const auto write = [&](const std::string& name, const std::vector<uint8_t>& data) {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  };
  // A text chunk ahead of the pixels that claims 2 GB, and ends there: passed
  // over, to the end of the file.
  std::vector<uint8_t> claims(bytes.begin(), bytes.begin() + 33);
  claims.insert(claims.end(), {0x7F, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't'});
  // A header that claims 2 GB.
  std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 8);
  // The length 0x7FFFFFFF is 2147483647, the number that the reason below must quote. The whole
  // file is only 16 bytes long.
  header.insert(header.end(), {0x7F, 0xFF, 0xFF, 0xFF, 'I', 'H', 'D', 'R'});
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* reason;
  };
  // The signature and the IHDR chunk take 33 bytes. The cut at 40 leaves 7 more, one short of the
  // length and type that open the next chunk.
  const Case cases[] = {
      {"cut.png", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40), "ends early"},
      {"claims.png", claims, "ends early"},
      {"header.png", header, "its IHDR chunk claims 2147483647 bytes"},
      {"zero.png", std::vector<uint8_t>(64, 0), "not a PNG image"},
  };
  for (const Case& c : cases) write(c.name, c.data);
  // 3 GB of nothing, which the file system does not store.
  std::ofstream(Path("sparse.png")).close();
  // The type matters: 3 << 30 is 3221225472, which does not fit a 32-bit int. The added part reads
  // as zeros, so the signature is missing.
  fs::resize_file(Path("sparse.png"), uintmax_t{3} << 30);

  const quarn_app::PictureListing listing = quarn_app::ListPictures(directory_.path());
  ASSERT_EQ(listing.pictures.size(), 1u);
  EXPECT_EQ(listing.pictures[0].path, good);
  // The four cases and the sparse file; none of them may stop the listing or push out the good
  // picture.
  ASSERT_EQ(listing.damaged.size(), 5u);
  for (const Case& c : cases) {
    const auto found =
        std::find_if(listing.damaged.begin(), listing.damaged.end(),
                     [&](const quarn_app::DamagedPicture& d) { return d.path == Path(c.name); });
    ASSERT_NE(found, listing.damaged.end()) << c.name;
    EXPECT_THAT(found->reason, testing::HasSubstr(c.reason)) << c.name;
  }
  EXPECT_THAT(
      quarn_app::ListingText(listing),
      testing::HasSubstr("damaged  " + Path("sparse.png").string() + "  (not a PNG image)"));
}

TEST_F(PictureStoreDirectoryTest, AFailedSaveNamesTheDirectoryAndTheReasonAndNoFile) {
  std::ofstream(Path("file")) << "not a directory\n";
  // A path below a regular file cannot be made into a directory. The constructor does not throw
  // for it; the failure comes with Save.
  PictureStore store(Path("file") / "pictures", "quarn 9.9");
  EXPECT_THAT([&] { store.Save(Greys(8, 3), Record("PE1XYZ")); },
              testing::ThrowsMessage<quarn_app::Failure>(
                  testing::StrEq((Path("file") / "pictures").string() +
                                 ": cannot write a picture there: Not a directory")));
}

// Removed while a receive went on (by hand, or by another run that made it and
// was then refused), the directory is made again and the picture kept.
TEST_F(PictureStoreDirectoryTest, ADirectoryRemovedSinceIsMadeAgainForThePicture) {
  const fs::path pictures = Path("a") / "pictures";
  fs::create_directories(pictures);
  PictureStore store(pictures, "quarn 9.9");
  // Removes the parent as well, after the store was constructed, so Save has to make both levels
  // again.
  fs::remove_all(Path("a"));
  const fs::path saved = store.Save(Greys(8, 3), Record("PE1XYZ"));
  EXPECT_EQ(saved.parent_path(), pictures);
  EXPECT_TRUE(fs::is_regular_file(saved));
}

// A peer's call sign came from a link; the listing goes to a terminal.
TEST_F(PictureStoreDirectoryTest, TheListingShowsControlBytesOfAPeerEscaped) {
  PictureStore store(directory_.path(), "quarn 9.9");
  // ESC [2J clears the screen of many terminals. The listing must show the ESC byte as the four
  // characters \x1b instead.
  store.Save(Greys(8, 3), Record("PE\x1b[2J"));
  const std::string text = quarn_app::ListingText(quarn_app::ListPictures(directory_.path()));
  EXPECT_THAT(text, testing::HasSubstr("  PE\\x1b[2J  "));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(PictureStoreDirectoryTest, AMissingDirectoryIsBadInput) {
  // Listing does not make a missing directory, as saving does, but names it in the error.
  EXPECT_THAT([&] { quarn_app::ListPictures(Path("none")); },
              testing::ThrowsMessage<quarn_app::InputError>(testing::HasSubstr("none")));
}

}  // namespace
