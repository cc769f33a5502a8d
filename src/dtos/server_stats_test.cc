#include "dtos/server_stats.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>

namespace corvane::dtos {
namespace {

// The config answer is written by hand; it must stay the document's own
// serialization, byte for byte, for every value a config can hold.
TEST(ServerConfigJson, IsTheDocumentsOwnText) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t cases[][2] = {{0, 0},       {60, 30},     {1, -1},
                              {kMax, kMin}, {kMin, kMax}, {86400, 0}};
  for (const auto& c : cases) {
    boost::json::object o;
    o["leaseDuration"] = c[0];
    o["maxOfflineLeaseDuration"] = c[1];
    EXPECT_EQ((ServerConfig{c[0], c[1]}.ToJson()), boost::json::serialize(o));
  }
}

}  // namespace
}  // namespace corvane::dtos
