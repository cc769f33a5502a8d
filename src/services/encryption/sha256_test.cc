/*
 * Pins the digest and its upper-case hexadecimal form with two fixed answers, one of them for the
 * empty string.
 */
#include "services/encryption/sha256.h"

#include <gtest/gtest.h>

namespace corvane::encryption {
namespace {

TEST(Sha256, KnownDigestsInUpperCaseHex) {
  EXPECT_EQ(Sha256(""),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(Sha256("abc"),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
}  // namespace corvane::encryption
