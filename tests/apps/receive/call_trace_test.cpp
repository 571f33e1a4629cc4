// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/call_trace.h"

#include <gtest/gtest.h>

namespace {

// The carriage return that ends the line stays in the record and is written as the two characters
// \r, which the raw string literal shows unchanged. Of a sent text's three numbers only the first
// is printed, as bh.
TEST(TraceTest, ACallLineNamesItsEntryLineStatusAndSentTexts) {
  const std::vector<uint8_t> line = {'e', 'o', 'p', 0x0D};
  quarn_app::CallRecord call{quarn_app::CallRecord::Entry::kLine, line, 1, {}};
  call.sent.push_back({{'A', 0x0D, 0x0A}, 1, 3, 0});
  EXPECT_EQ(quarn_app::CallTraceLine(call),
            R"({"entry":"line","line":"eop\r","bl":1,"sent":[{"text":"A\r\n","bh":1}]})");
  // A start call has no line, so its key is left out, while an empty sent list is still written.
  const quarn_app::CallRecord start{quarn_app::CallRecord::Entry::kStart, {}, 0, {}};
  EXPECT_EQ(quarn_app::CallTraceLine(start), R"({"entry":"start","bl":0,"sent":[]})");
}

TEST(TraceTest, StartUpRecordsTheMultiplexCallsBlockAndResidency) {
  quarn_app::StartupRecord startup;
  // Only the first two values of each call appear, as four hexadecimal digits.
  startup.multiplex_calls = {{0xDFFF, 0x514A, 0, 0, 0}, {0xDF02, 0x1234, 0, 0, 0}};
  startup.registration_block[0] = 0x4D;
  // Setting indexes 0 and 17 pins both ends of the printed block.
  startup.registration_block[17] = 0xAB;
  startup.kept_paragraphs = 602;
  EXPECT_EQ(quarn_app::StartupTraceLine(startup),
            R"({"startup":{"multiplex":[{"ax_in":"DFFF","ax_out":"514A"},)"
            R"({"ax_in":"DF02","ax_out":"1234"}],)"
            R"("registration_block":"4D00000000000000000000000000000000AB",)"
            R"("kept_paragraphs":602,"exit_code":0}})");
}

}  // namespace
