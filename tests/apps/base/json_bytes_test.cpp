// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/json_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(JsonBytesTest, ByteStringsKeepEveryByteAsOneCharacter) {
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{'s', 'o', 'p', '1', 0x0D}, R"("sop1\r")"},
      {{'"', '\\', 0x0A, 0x09}, R"("\"\\\n\t")"},
      {{0x00, 0x1B, 0x7F, 0x80, 0x8D, 0xFF}, R"("\u0000\u001B\u007F\u0080\u008D\u00FF")"},
      {{}, R"("")"},
  };
  for (const auto& [bytes, json] : cases) EXPECT_EQ(quarn_app::JsonBytes(bytes), json);
}

}  // namespace
