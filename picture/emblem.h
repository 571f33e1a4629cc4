// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in emblem: a small figure with dark hair, a white shirt and tie,
// brown face and hands, black trousers and dark shoes, on a light-grey ground in
// a dark-grey frame. Drawn here one character per pixel and packed at compile
// time into the table the screen output reads: 48 rows of 24 bytes, the left
// pixel in the high nibble, each nibble a palette index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "picture/picture_state.h"

namespace quarn::picture {

inline constexpr int kEmblemSide = 48;

// Palette indices of the standard 16-colour palette.
inline constexpr uint8_t kBlack = 0;
inline constexpr uint8_t kBrown = 6;
inline constexpr uint8_t kLightGrey = 7;
inline constexpr uint8_t kDarkGrey = 8;
inline constexpr uint8_t kLightRed = 12;
inline constexpr uint8_t kWhite = 15;

// The colour of each 2-bit pixel value of a spool-file row, from black through
// dark grey and light grey to white.
inline constexpr std::array<uint8_t, kGreyRampBytes> kGreyRamp = {kBlack, kDarkGrey, kLightGrey,
                                                                  kWhite};

// '.' light grey, 'd' dark grey, 'W' white, 'k' black, 'b' brown, 'r' light red.
inline constexpr std::array<std::string_view, kEmblemSide> kEmblemArt = {
    "dddddddddddddddddddddddddddddddddddddddddddddddd",
    "d..............................................d",
    "d......................d.......................d",
    "d...................dddddddd...................d",
    "d..................dddddddddd..................d",
    "d................dddddddddddddd................d",
    "d...............dddddddddddddddd...............d",
    "d...............dddddddddddddddd...............d",
    "d...............dddddddddddddddd...............d",
    "d...............dddddbbbbbbddddd...............d",
    "d...............ddbbbbbbbbbbbbdd...............d",
    "d.................bbbbbbbbbbbb.................d",
    "d................bbbWkbbbbkWbbb................d",
    "d................bbbkkbbbbkkbbb................d",
    "d.................bbbbbbbbbbbb.................d",
    "d.................bbbbbbbbbbbb.................d",
    "d..................bbbbbbbbbb..................d",
    "d..................bbbrrrrbbb..................d",
    "d..................bbbbbbbbbb..................d",
    "d....................bbbbbb....................d",
    "d....................bbbbbb....................d",
    "d...................WbbbbbbW...................d",
    "d...........WWWWWWWWWWWrrWWWWWWWWWWW...........d",
    "d.........WWWW.WWWWWWWWrrWWWWWWWW.WWWW.........d",
    "d.........WWW..WWWWWWWWrrWWWWWWWW..WWW.........d",
    "d.........WWW..WWWWWWWWrrWWWrWWWW..WWW.........d",
    "d.........WWW..WWWWWWWWrrWWWWWWWW..WWW.........d",
    "d.........WWW..WWWWWWWWrrWWWWWWWW..WWW.........d",
    "d.........WWW..WWWWWWWWrrWWWWWWWW..WWW.........d",
    "d.........WWW..WWWWWWWWrrWWWWWWWW..WWW.........d",
    "d.........WWW..WWWWWWWWrrWWWWWWWW..WWW.........d",
    "d.........bbb..WWWWWWWWrrWWWWWWWW..bbb.........d",
    "d.........bbb..WWWWWWWWWWWWWWWWWW..bbb.........d",
    "d.........bbb..WWWWWWWWWWWWWWWWWW..bbb.........d",
    "d..............WWWWWWWWWWWWWWWWWW..............d",
    "d..............kkkkkkkkkkkkkkkkkk..............d",
    "d..............kkkkkkkkkkkkkkkkkk..............d",
    "d..............kkkkkkkkkkkkkkkkkk..............d",
    "d..............kkkkkkkk..kkkkkkkk..............d",
    "d..............kkkkkkkk..kkkkkkkk..............d",
    "d..............kkkkkkkk..kkkkkkkk..............d",
    "d..............kkkkkkkk..kkkkkkkk..............d",
    "d..............kkkkkkkk..kkkkkkkk..............d",
    "d..............kkkkkkkk..kkkkkkkk..............d",
    "d............dddddddddd..dddddddddd............d",
    "d..............................................d",
    "d..............................................d",
    "dddddddddddddddddddddddddddddddddddddddddddddddd",
};

namespace emblem_detail {

inline constexpr uint8_t kNotInKey = 0xFF;

constexpr uint8_t ColourOf(char pixel) {
  switch (pixel) {
    case '.':
      return kLightGrey;
    case 'd':
      return kDarkGrey;
    case 'W':
      return kWhite;
    case 'k':
      return kBlack;
    case 'b':
      return kBrown;
    case 'r':
      return kLightRed;
    default:
      return kNotInKey;
  }
}

constexpr bool ArtIsWellFormed() {
  for (std::string_view row : kEmblemArt) {
    if (row.size() != kEmblemSide) return false;
    for (char pixel : row) {
      if (ColourOf(pixel) == kNotInKey) return false;
    }
  }
  return true;
}

constexpr int CountPixels(uint8_t colour) {
  int count = 0;
  for (std::string_view row : kEmblemArt) {
    for (char pixel : row) count += ColourOf(pixel) == colour ? 1 : 0;
  }
  return count;
}

constexpr std::array<uint8_t, kEmblemBytes> Pack() {
  std::array<uint8_t, kEmblemBytes> table{};
  std::size_t next = 0;
  for (std::string_view row : kEmblemArt) {
    for (std::size_t x = 0; x < row.size(); x += 2) {
      table[next++] = static_cast<uint8_t>((ColourOf(row[x]) << 4) | ColourOf(row[x + 1]));
    }
  }
  return table;
}

}  // namespace emblem_detail

static_assert(emblem_detail::ArtIsWellFormed(), "every emblem row is 48 pixels of the key");
static_assert(kEmblemSide * kEmblemSide / 2 == kEmblemBytes);
static_assert(emblem_detail::CountPixels(kLightGrey) == 1411);
static_assert(emblem_detail::CountPixels(kDarkGrey) == 303);
static_assert(emblem_detail::CountPixels(kWhite) == 273);
static_assert(emblem_detail::CountPixels(kBlack) == 156);
static_assert(emblem_detail::CountPixels(kBrown) == 136);
static_assert(emblem_detail::CountPixels(kLightRed) == 25);

inline constexpr std::array<uint8_t, kEmblemBytes> kEmblem = emblem_detail::Pack();

}  // namespace quarn::picture
