// The restore's fast path for the writer's form against the general reader:
// odd but valid lists give the table the general reader's records would
// give, in one reader or split between two (a right and a wrong guess of
// where the second starts), and a damaged list is refused whole either way.
#include "services/persistence/restore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "services/persistence/saved_form.h"

// A namespace of its own: unity builds put test files side by side.
namespace corvane::persistence::restore_test {
namespace {

namespace fs = std::filesystem;
using repository::PackedLease;

constexpr int64_t kNow = 1700000000;

FloatingLicense WrittenLease(int i) {
  FloatingLicense l;
  l.Id = "0000" + std::to_string(100000 + i) + "-1c2d-4e5f-8a9b-3c4d5e6f7a8b";
  l.Ip = "10.0." + std::to_string(i % 250) + ".7";
  l.Os = "Windows";
  l.OsVersion = "10.0.19045";
  l.Hostname = "WS-" + std::to_string(i);
  l.Offline = i % 7 == 0;
  l.Fingerprint = std::string(64, static_cast<char>('A' + i % 26));
  l.ClientVersion = "4.16.1";
  l.CreatedAt = kNow - 100;
  l.UpdatedAt = kNow - 10;
  l.ExpiresAt = kNow + 3600 + i;
  if (i % 3 == 0) l.Metadata = {{"site", "b-" + std::to_string(i)}, {"", ""}};
  // Not restored: not valid, or lapsed long ago.
  l.IsValid = i % 11 != 0;
  if (i % 13 == 0) l.ExpiresAt = kNow - 86400;
  return l;
}

// Elements the fast path does not read itself, each valid, with the
// general reader's meaning.
const char* const kOddElements[] = {
    // members in another order, and a repeated one
    R"({"Ip":"1.1.1.1","Id":"odd-order","IsValid":true,"ExpiresAt":1800000000,"Ip":"2.2.2.2"})",
    // escapes, UTF-8, a DEL byte
    "{\"Id\":\"odd-escape\",\"Hostname\":\"a\\\"b\\\\c\\u00e9\\n\",\"Os\":"
    "\"W\xc3\xbc\x7f\","
    "\"IsValid\":true,\"ExpiresAt\":1800000000}",
    // whitespace everywhere
    " {\n\t\"Id\" : \"odd-space\" ,\r\n \"IsValid\" : true , \"ExpiresAt\" : "
    "1800000000 } ",
    // names in other cases, unknown members holding anything
    R"({"id":"odd-case","ISVALID":true,"expiresat":1800000000,"Extra":{"a":[1,{"Id":"q"},"]}"]}})",
    // nulls for members, missing members, no texts at all
    R"({"Id":"odd-null","Os":null,"Metadata":null,"Offline":null,"IsValid":true,"ExpiresAt":1800000000})",
    R"({"IsValid":true,"ExpiresAt":1800000000})",
    // numbers at their limits
    R"({"Id":"odd-big","IsValid":true,"CreatedAt":-9223372036854775808,"ExpiresAt":9223372036854775807})",
    R"({"Id":"odd-18","IsValid":true,"CreatedAt":-123456789012345678,"ExpiresAt":123456789012345678})",
    // metadata entries the writer would write otherwise
    R"({"Id":"odd-meta","IsValid":true,"ExpiresAt":1800000000,"Metadata":[{"Value":"v","Key":"k"},{"Key":"only"}]})",
    R"({"Id":"odd-meta-empty","IsValid":true,"ExpiresAt":1800000000,"Metadata":[]})",
    // a pool that is not listed, and an empty one
    R"({"Id":"odd-pool","IsValid":true,"ExpiresAt":1800000000,"Pool":"cad"})",
    // a null element: no lease
    "null",
};

// A list of `count` written leases with the odd elements at its start, at
// `middle` (a position among the written ones) and at its end.
std::string OddList(int count, int middle, const std::string& at_middle) {
  std::string text = "\n[ ";
  auto odd = [&text] {
    for (const char* e : kOddElements) {
      text += e;
      text += ",";
    }
  };
  odd();
  for (int i = 0; i < count; ++i) {
    if (i == middle) text += at_middle;
    AppendFloatingLicense(WrittenLease(i), &text);
    text += ",";
  }
  odd();
  text += R"({"Id":"last","IsValid":true,"ExpiresAt":1800000000})";
  return text + " ]\r\n";
}

// What the table holds after restoring `text` as the general reader reads
// it: the live leases, offline first, each in saved order.
std::vector<FloatingLicense> Expected(const std::string& text) {
  auto decoded = DecodeFloatingLicenses(text);
  EXPECT_TRUE(decoded.ok()) << decoded.error().message;
  std::vector<FloatingLicense> out;
  if (!decoded.ok()) return out;
  for (bool offline : {true, false}) {
    for (const FloatingLicense& r : *decoded) {
      PackedLease p(r);
      if (r.IsValid && p.Offline() == offline && p.Live(kNow)) {
        out.push_back(p.Unpack());
      }
    }
  }
  return out;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_restore_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<FloatingLicense> Restore(const std::string& text) {
    std::ofstream(dir_ / "floating_licenses.json", std::ios::binary) << text;
    repository::LeaseTable table;
    RestoreLeases(table, PersistenceFiles(dir_), kNow);
    std::vector<FloatingLicense> out;
    table.WithLock([&out](repository::LeaseSlots& slots) {
      for (size_t i = 0; i < slots.size(); ++i) out.push_back(slots.slot(i));
    });
    return out;
  }
  bool SavedListKept() { return fs::exists(dir_ / "floating_licenses.json"); }

  fs::path dir_;
};

TEST_F(RestoreTest, OddButValidListsGiveTheGeneralReadersTable) {
  struct Case {
    const char* what;
    int count;  // small lists are read by one reader, large ones by two
    std::string at_middle;
  };
  // An element whose unknown member looks like list elements over more
  // than the window the split point is looked for in: a wrong guess.
  std::string decoy =
      R"({"Id":"decoy","IsValid":true,"ExpiresAt":1800000000,"X":[)";
  for (int i = 0; i < 8000; ++i) decoy += R"({"Z":0},{"Id":"d"},)";
  decoy += "0]},";
  const Case cases[] = {
      {"one reader", 200, ""},
      {"two readers", 30000, std::string(kOddElements[1]) + ","},
      {"two readers, a wrong guess", 30000, decoy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = OddList(c.count, c.count / 2, c.at_middle);
    const std::vector<FloatingLicense> expected = Expected(text);
    ASSERT_GT(expected.size(), static_cast<size_t>(c.count / 2));
    EXPECT_EQ(Restore(text), expected);
    EXPECT_TRUE(SavedListKept());
  }
}

TEST_F(RestoreTest, DamageAnywhereRefusesTheWholeList) {
  const std::string good = OddList(30000, 15000, "");
  const size_t late = good.size() * 3 / 4;
  const size_t element = good.find("{\"Id\":", late);
  ASSERT_NE(element, std::string::npos);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 40)},
      {"a wrong type late in the list", good.substr(0, element) +
                                            R"({"Id":"x","IsValid":"yes"},)" +
                                            good.substr(element)},
      {"bad UTF-8 late in the list",
       good.substr(0, element) + "{\"Id\":\"\xc3(\"}," + good.substr(element)},
      {"an empty element late in the list",
       good.substr(0, element) + "," + good.substr(element)},
      {"only a comma", "[,]"},
      {"a comma before the closing bracket", "[{},]"},
      {"text after the list", good + "x"},
      {"not a list", R"({"Id":"x"})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(DecodeFloatingLicenses(c.text).ok());
    EXPECT_TRUE(Restore(c.text).empty());
    // Moved aside, as a file the general reader refuses always was.
    EXPECT_FALSE(SavedListKept());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

}  // namespace
}  // namespace corvane::persistence::restore_test
