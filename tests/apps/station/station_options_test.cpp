// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/station_options.h"

#include <gtest/gtest.h>

#include "apps/base/errors.h"
#include "support/case_name.h"

namespace {

using quarn_app::InputError;
using quarn_app::LinkSetting;

// Checks how the text of an AGW link option becomes a LinkSetting, and how the call of that link
// is settled afterwards. One table pairs option values with the fields ParseAgwLink must return,
// another pairs bad values with the full error message. The last test passes parsed settings on to
// ResolveAgwCall, which needs them in that order: parsing leaves the call empty when none is
// given, and resolving fills it in or refuses it.
struct AgwCase {
  const char* name;
  std::string value;
  std::string host;
  uint16_t port;
  std::string call;
  std::vector<uint8_t> ports;
  int paclen;
};

class AgwLinkOptionTest : public testing::TestWithParam<AgwCase> {};

TEST_P(AgwLinkOptionTest, ReadsTheLink) {
  const AgwCase& c = GetParam();
  const LinkSetting setting = quarn_app::ParseAgwLink(c.value, "--agw");
  EXPECT_EQ(setting.kind, LinkSetting::Kind::kAgw);
  EXPECT_EQ(setting.host, c.host);
  EXPECT_EQ(setting.port, c.port);
  EXPECT_EQ(setting.call, c.call);
  EXPECT_EQ(setting.radio_ports, c.ports);
  EXPECT_EQ(setting.paclen, c.paclen);
}

// The address comes first and may be empty, and each part left out keeps its default. A comma
// separates options but also radio ports: in "ports=0,2,paclen=256" the 2 still belongs to ports=,
// and paclen= ends the list. Brackets keep the colons of an IPv6 address apart from the one before
// the port.
INSTANTIATE_TEST_SUITE_P(
    Values, AgwLinkOptionTest,
    testing::Values(AgwCase{"Defaults", "", "127.0.0.1", 8000, "", {}, 128},
                    AgwCase{"HostAndPort", "192.168.1.5:8010", "192.168.1.5", 8010, "", {}, 128},
                    AgwCase{"HostOnly", "tnc.local", "tnc.local", 8000, "", {}, 128},
                    AgwCase{"PortOnly", ":8020", "127.0.0.1", 8020, "", {}, 128},
                    AgwCase{"V6", "[::1]:8000", "::1", 8000, "", {}, 128},
                    AgwCase{"Everything",
                            "127.0.0.1:8000,call=PA3ABC-2,ports=0,2,paclen=256",
                            "127.0.0.1",
                            8000,
                            "PA3ABC-2",
                            {0, 2},
                            256},
                    AgwCase{"PortsLast", ",paclen=1,ports=3", "127.0.0.1", 8000, "", {3}, 1}),
    testing_support::ByCaseName());

struct BadCase {
  const char* name;
  std::string value;
  std::string message;
};

class AgwLinkRefusedTest : public testing::TestWithParam<BadCase> {};

TEST_P(AgwLinkRefusedTest, SaysWhatIsWrong) {
  // Caught by hand because the text of the message is checked as well as the type. An exception of
  // another type escapes and fails the test.
  try {
    quarn_app::ParseAgwLink(GetParam().value, "--agw");
    ADD_FAILURE() << "taken: " << GetParam().value;
  } catch (const InputError& e) {
    EXPECT_EQ(e.what(), GetParam().message);
  }
}

// The numbers lie just outside their ranges, such as 0 and 257 for a paclen of 1 to 256. Radio
// ports do allow 0, so only their upper end is tried.
INSTANTIATE_TEST_SUITE_P(
    Values, AgwLinkRefusedTest,
    testing::Values(
        BadCase{"PortZero", "h:0", "--agw: h:0: the port must be 1 to 65535"},
        BadCase{"PortHigh", "h:65536", "--agw: h:65536: the port must be 1 to 65535"},
        BadCase{"PaclenZero", "h:1,paclen=0", "--agw: h:1,paclen=0: paclen= must be 1 to 256"},
        BadCase{"PaclenHigh", "h:1,paclen=257", "--agw: h:1,paclen=257: paclen= must be 1 to 256"},
        BadCase{"RadioPortHigh", "h:1,ports=256",
                "--agw: h:1,ports=256: ports= takes port numbers 0 to 255 (0 is the TNC's Port1)"},
        BadCase{"EmptyCall", "h:1,call=", "--agw: h:1,call=: call= is empty"},
        BadCase{"Unknown", "h:1,tnc",
                "--agw: h:1,tnc: \"tnc\" is none of call=CALL, ports=N[,M...] and paclen=N"}),
    testing_support::ByCaseName());

TEST(AgwCallTest, TheCallIsGivenOrOwnAndAnAx25Address) {
  LinkSetting given = quarn_app::ParseAgwLink(",call=PE1XYZ-15", "--agw");
  // A call given in the link wins, and the own name, which is no AX.25 address, then does no harm.
  quarn_app::ResolveAgwCall(given, "QJ-STATION", "--agw");
  EXPECT_EQ(given.call, "PE1XYZ-15");
  LinkSetting own = quarn_app::ParseAgwLink("", "links");
  quarn_app::ResolveAgwCall(own, "PA3ABC", "links");
  EXPECT_EQ(own.call, "PA3ABC");
  LinkSetting bad = quarn_app::ParseAgwLink(",call=PA3ABC-16", "--agw");
  // The number after the dash goes up to 15. Parsing takes "-16" without complaint; resolving
  // refuses it, even though the own call would be valid.
  EXPECT_THROW(quarn_app::ResolveAgwCall(bad, "PA3ABC", "--agw"), InputError);
  EXPECT_EQ(quarn_app::ParseConfiguredLink("agw:127.0.0.1:8001", false).port, 8001);
}

}  // namespace
