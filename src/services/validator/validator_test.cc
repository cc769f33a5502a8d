/*
 * Checks the validator's two halves against each other: the block check compares raw bytes, so the
 * start-up warnings must point out each entry whose spelling differs from the canonical address
 * text.
 */
#include "services/validator/validator.h"

#include <gtest/gtest.h>

namespace corvane::validator {
namespace {

TEST(ValidateIpAddress, ExactByteComparison) {
  const std::vector<std::string> blocked = {"10.0.0.5", "010.000.000.005",
                                            "FE80::1"};
  struct {
    const char* ip;
    bool passes;
  } cases[] = {
      {"10.0.0.5", false}, {"10.0.0.50", true}, {"10.0.0.", true},
      {"10.0.0.05", true}, {"fe80::1", true},   {"FE80::1", false},
  };
  for (auto c : cases)
    EXPECT_EQ(ValidateIpAddress(c.ip, blocked), c.passes) << c.ip;
  // With an empty list the loop finds nothing to compare, so the address passes.
  EXPECT_TRUE(ValidateIpAddress("1.2.3.4", {}));
}

TEST(BlockListWarnings, NameTheCanonicalFormOrNoAddress) {
  // Starts with the quote that closes the entry, so a row supplies only the text up to there; the
  // empty entry thus yields two quotes in a row.
  const std::string kNoMatch =
      "' of 'server.blockedIps' does not match the "
      "client address '";
  const std::string kExact = "': entries are compared exactly as written.";
  const std::string kNoAddress =
      "' of 'server.blockedIps' is not an IP address and never matches.";
  struct {
    const char* entry;
    std::string line;  // empty: no warning
  } cases[] = {
      {"10.0.0.5", ""},
      {"2001:db8::1", ""},
      {"::", ""},
      {"2001:DB8::1",
       "WRN Entry '2001:DB8::1" + kNoMatch + "2001:db8::1" + kExact},
      {"2001:db8:0:0:0:0:0:1",
       "WRN Entry '2001:db8:0:0:0:0:0:1" + kNoMatch + "2001:db8::1" + kExact},
      {"010.000.000.005",
       "WRN Entry '010.000.000.005" + kNoMatch + "10.0.0.5" + kExact},
      {"0:0:0:0:0:ffff:606:606",
       "WRN Entry '0:0:0:0:0:ffff:606:606" + kNoMatch + "6.6.6.6" + kExact},
      {"::ffff:6.6.6.6",
       "WRN Entry '::ffff:6.6.6.6" + kNoMatch + "6.6.6.6" + kExact},
      {"pc-17", "WRN Entry 'pc-17" + kNoAddress},
      {"10.0.0.0/8", "WRN Entry '10.0.0.0/8" + kNoAddress},
      {"fe80::1%eth0", "WRN Entry 'fe80::1%eth0" + kNoAddress},
      {"", "WRN Entry '" + kNoAddress},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    // A row without a line expects an empty vector, so a needless warning fails the test too.
    if (!c.line.empty()) want.push_back(c.line);
    EXPECT_EQ(BlockListWarnings({c.entry}), want) << c.entry;
  }
  // One line per entry, in list order.
  EXPECT_EQ(BlockListWarnings({"a", "1.2.3.4", "b"}),
            (std::vector<std::string>{"WRN Entry 'a" + kNoAddress,
                                      "WRN Entry 'b" + kNoAddress}));
}

}  // namespace
}  // namespace corvane::validator
