#include "common/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::crc32c {
namespace {

TEST(Crc32cTest, KnownValuesAndExtension) {
  // The check value of CRC-32C, and the iSCSI test vector of 32 zero bytes.
  EXPECT_EQ(Value("123456789"), 0xE3069283u);
  EXPECT_EQ(Value(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Value(""), 0u);
  const std::string text = "a journal record of some length, 41 bytes";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(Extend(Value(text.substr(0, cut)), text.substr(cut)), Value(text))
        << cut;
  }
}

}  // namespace
}  // namespace corvane::crc32c
