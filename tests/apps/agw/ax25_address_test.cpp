// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/agw/ax25_address.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace {

// Runs IsAx25Address over a table that pairs each address with the verdict expected. The rows mark
// out the rule: one to six letters or digits in either case, then optionally a dash and an SSID
// from 0 to 15.
struct AddressCase {
  const char* name;
  const char* address;
  bool valid;
};

class Ax25AddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(Ax25AddressTest, TakesWhatATncTakes) {
  EXPECT_EQ(quarn_app::agw::IsAx25Address(GetParam().address), GetParam().valid);
}

// Rows sit on both sides of a limit: six characters pass and seven fail, SSID 15 passes and 16
// fails. PA3ABC-05 fails for its leading zero, although 5 is in range.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Ax25AddressTest,
    testing::Values(
        AddressCase{"Call", "PA3ABC", true}, AddressCase{"OneLetter", "Q", true},
        AddressCase{"LowerCase", "pa3abc", true}, AddressCase{"SsidZero", "PA3ABC-0", true},
        AddressCase{"SsidFifteen", "PE1XYZ-15", true}, AddressCase{"Empty", "", false},
        AddressCase{"SevenLetters", "PA3ABCD", false},
        AddressCase{"SsidSixteen", "PA3ABC-16", false},
        AddressCase{"SsidLeadingZero", "PA3ABC-05", false},
        AddressCase{"DashAlone", "PA3ABC-", false}, AddressCase{"SsidLetters", "PA3ABC-A", false},
        AddressCase{"TwoDashes", "PA3-ABC-1", false}, AddressCase{"Slash", "PA3ABC/P", false},
        AddressCase{"Blank", "PA3 AB", false}, AddressCase{"NoCall", "-1", false}),
    testing_support::ByCaseName());

}  // namespace
