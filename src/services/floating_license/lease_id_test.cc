// Lease ids are version-4 UUIDs in lower-case text form, never repeated.
#include "services/floating_license/lease_id.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::floating_license {
namespace {

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool IsUuidV4Text(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return id[14] == '4' &&
         std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(NewLeaseIdTest, RandomVersion4UuidText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewLeaseId();
    EXPECT_TRUE(IsUuidV4Text(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace corvane::floating_license
