// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/agw/agw_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace agw = quarn_app::agw;

// Checks the AGW frame encoder and decoder, whose frames are a 36-byte header followed by data,
// against a captured frame, single header bytes and round trips. DecodeAll feeds its chunks to one
// decoder, so a frame may begin in one chunk and end in another, and expects each feed to succeed.
// Tests of refused input therefore work on a decoder directly. Several tests encode a valid frame
// and then patch its header, to get bytes the encoder wouldn't write.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A 'C' from Dire Wolf 1.6 as captured on the AGW socket: PE1XYZ called PA3ABC.
const std::vector<uint8_t> kCapturedConnect = [] {
  // The kind 43h ('C') is at offset 4, the calls begin at 8 and 18, and the data length at 28 is
  // 21h: 33 bytes, the 32 characters of the text and its NUL.
  std::vector<uint8_t> bytes = {0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x00, 0x00, 0x50,
                                0x45, 0x31, 0x58, 0x59, 0x5a, 0x00, 0x00, 0x00, 0x00,
                                0x50, 0x41, 0x33, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00,
                                0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The NUL is added as a character of its own, because a string made from a literal stops at the
  // first NUL.
  const std::string text = std::string("*** CONNECTED To Station PE1XYZ\r") + '\0';
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}();

std::vector<agw::Frame> DecodeAll(const std::vector<std::vector<uint8_t>>& chunks) {
  agw::FrameDecoder decoder;
  std::vector<agw::Frame> frames;
  for (const auto& chunk : chunks) {
    EXPECT_TRUE(decoder.Feed(chunk, [&](const agw::Frame& f) { frames.push_back(f); }))
        << decoder.error();
  }
  // Fails if the chunks end inside a frame, which the list of finished frames alone wouldn't show.
  EXPECT_TRUE(decoder.between_frames());
  return frames;
}

void ExpectSame(const agw::Frame& got, const agw::Frame& want) {
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.pid, want.pid);
  EXPECT_EQ(got.call_from, want.call_from);
  EXPECT_EQ(got.call_to, want.call_to);
  EXPECT_EQ(got.data, want.data);
}

TEST(AgwFrameTest, ReadsACapturedConnectFrame) {
  const std::vector<agw::Frame> frames = DecodeAll({kCapturedConnect});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, agw::kConnect);
  EXPECT_EQ(frames[0].port, 0);
  EXPECT_EQ(frames[0].call_from, "PE1XYZ");
  EXPECT_EQ(frames[0].call_to, "PA3ABC");
  // The data holds 33 bytes, but the text comes back without the closing NUL.
  EXPECT_EQ(agw::DataText(frames[0].data), "*** CONNECTED To Station PE1XYZ\r");
}

TEST(AgwFrameTest, WritesTheCapturedLayout) {
  agw::Frame frame{0, agw::kConnect, 0, "PE1XYZ", "PA3ABC", {}};
  // Keeps the captured NUL in the data, so the encoder must arrive at the length 33 itself for the
  // bytes to match.
  frame.data.assign(kCapturedConnect.begin() + agw::kHeaderBytes, kCapturedConnect.end());
  EXPECT_EQ(agw::EncodeFrame(frame), kCapturedConnect);
}

TEST(AgwFrameTest, NumbersAreLittleEndian) {
  agw::Frame frame{2, agw::kData, agw::kPidNoLayer3, "PA3ABC-15", "PE1XYZ", {}};
  // 0102h is 258 bytes; its two low length bytes differ, so a swapped order would show.
  frame.data.assign(0x0102, 'x');
  const std::vector<uint8_t> bytes = agw::EncodeFrame(frame);
  ASSERT_EQ(bytes.size(), agw::kHeaderBytes + 0x0102);
  EXPECT_EQ(bytes[agw::kPortOffset], 2);
  EXPECT_EQ(bytes[agw::kKindOffset], 'D');
  EXPECT_EQ(bytes[agw::kPidOffset], 0xF0);
  EXPECT_EQ(bytes[agw::kDataLenOffset], 0x02);
  EXPECT_EQ(bytes[agw::kDataLenOffset + 1], 0x01);
  EXPECT_EQ(bytes[agw::kDataLenOffset + 2], 0);
  EXPECT_EQ(bytes[agw::kCallFromOffset + 8], '5');
  EXPECT_EQ(bytes[agw::kCallFromOffset + 9], 0);  // the NUL that ends a nine-character call
  const std::vector<uint8_t> answer = {0xD5, 0x07, 0, 0, 0x7F, 0, 0, 0};  // 'R': 2005, 127
  // D5h 07h is 07D5h, or 2005. The second number starts four bytes on, and three bytes are too few
  // for a number, so no value comes back.
  EXPECT_EQ(agw::DataU32(answer), 2005u);
  EXPECT_EQ(agw::DataU32(std::span(answer).subspan(4)), 127u);
  EXPECT_EQ(agw::DataU32(std::span(answer).first(3)), std::nullopt);
}

TEST(AgwFrameTest, RefusesACallLongerThanItsField) {
  // Ten characters would fill the ten-byte field and leave no room for the NUL; nine is the most
  // the encoder takes.
  EXPECT_THROW(agw::EncodeFrame({0, agw::kRegister, 0, "PA3ABCDEFG", "", {}}),
               std::invalid_argument);
}

// A stream of frames as a TNC sends them, cut at every point into two reads,
// and read a byte at a time: the same frames come out.
TEST(AgwFrameTest, ReassemblesFramesAtEverySplitPoint) {
  // The mix covers empty calls, data with zero bytes in it, text and a second port.
  const std::vector<agw::Frame> sent = {
      {0, agw::kVersion, 0, "", "", {0xD5, 0x07, 0, 0, 0x7F, 0, 0, 0}},
      {0, agw::kConnect, 0, "PE1XYZ", "PA3ABC", Bytes("*** CONNECTED To Station PE1XYZ\r")},
      {0, agw::kData, agw::kPidNoLayer3, "PE1XYZ", "PA3ABC", Bytes("sop224\r\nrow 1\r")},
      {1, agw::kOutstanding, 0, "PA3ABC", "PE1XYZ", {4, 0, 0, 0}},
      {0, agw::kDisconnect, 0, "PE1XYZ", "PA3ABC", Bytes("*** DISCONNECTED From Station")},
  };
  std::vector<uint8_t> stream;
  for (const agw::Frame& f : sent) agw::AppendFrame(stream, f);

  auto check = [&](const std::vector<agw::Frame>& got) {
    // Guards the indexing below. A failure leaves only this lambda, so the remaining cuts are
    // still tried.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ExpectSame(got[i], sent[i]);
  };
  // Both ends are included, so one of the two reads is empty at the first and last cut; the others
  // fall inside headers, inside data and between frames.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const auto middle = stream.begin() + static_cast<std::ptrdiff_t>(cut);
    check(DecodeAll({{stream.begin(), middle}, {middle, stream.end()}}));
  }
  std::vector<std::vector<uint8_t>> bytes;
  for (const uint8_t b : stream) bytes.push_back({b});
  check(DecodeAll(bytes));
}

TEST(AgwFrameTest, AnOversizeDataLenIsAProtocolError) {
  // Dire Wolf 1.6 takes at most 2,122 data bytes; a header announcing 5,000.
  agw::FrameDecoder decoder(2122);
  std::vector<uint8_t> ok = agw::EncodeFrame({0, agw::kData, 0, "A", "B", {}});
  ok[agw::kDataLenOffset] = 0x4A;  // 2,122 = 0x084A: still taken
  ok[agw::kDataLenOffset + 1] = 0x08;
  // Adds the data the patched header announces, making a complete frame of exactly the limit,
  // which is inclusive.
  ok.resize(agw::kHeaderBytes + 2122, 'x');
  int frames = 0;
  const auto count = [&](const agw::Frame&) { ++frames; };
  EXPECT_TRUE(decoder.Feed(ok, count));
  EXPECT_EQ(frames, 1);

  std::vector<uint8_t> oversize = agw::EncodeFrame({0, agw::kData, 0, "A", "B", {}});
  oversize[agw::kDataLenOffset] = 0x88;  // 5,000 = 0x1388
  oversize[agw::kDataLenOffset + 1] = 0x13;
  // Only the 36 header bytes are fed: the refusal comes from the announced length, without waiting
  // for data.
  EXPECT_FALSE(decoder.Feed(oversize, count));
  EXPECT_EQ(decoder.error(), "frame announces 5000 data bytes (at most 2122)");
  // The framing is lost: a good frame after it is not taken either.
  EXPECT_FALSE(decoder.Feed(agw::EncodeFrame({0, agw::kVersion, 0, "", "", {}}), count));
  EXPECT_EQ(frames, 1);
}

TEST(AgwFrameTest, TheDefaultBoundRefusesAHugeDataLen) {
  agw::FrameDecoder decoder;
  std::vector<uint8_t> header = agw::EncodeFrame({0, agw::kData, 0, "A", "B", {}});
  // Sets the top byte of the length, giving FF000000h, over four thousand million bytes. Taken as
  // a signed number it would be negative and slip under an upper bound.
  header[agw::kDataLenOffset + 3] = 0xFF;
  EXPECT_FALSE(decoder.Feed(header, [](const agw::Frame&) {}));
}

TEST(AgwFrameTest, ACallFieldWithoutItsNulEndsWithTheField) {
  std::vector<uint8_t> bytes = agw::EncodeFrame({0, agw::kData, 0, "", "", {}});
  // Overwrites all ten bytes, the closing NUL included. The empty second call shows that reading
  // stops at the field's end and doesn't run on into the next one.
  std::fill_n(bytes.begin() + agw::kCallFromOffset, agw::kCallFieldBytes, 'Q');
  const std::vector<agw::Frame> frames = DecodeAll({bytes});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].call_from, std::string(agw::kCallFieldBytes, 'Q'));
  EXPECT_EQ(frames[0].call_to, "");
}

}  // namespace
