// The two readers of the saved list held together: random lists of the
// writer's elements, odd but valid ones and damaged ones give the same
// leases in the same order, and the same refusal with the same words,
// through the general reader alone, the fast path on one thread and the
// fast path split between two.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "models/seat_pool.h"
#include "services/persistence/restore.h"
#include "services/persistence/saved_form.h"

// A namespace of its own: unity builds put test files side by side.
namespace corvane::persistence::saved_list_readers_test {
namespace {

namespace fs = std::filesystem;
using repository::PackedLease;

// Texts the writer writes as they are, and ones it escapes; a decoy of the
// split's pattern among them (escaped, it is no element boundary).
const std::string kTexts[] = {
    "",
    "pc-7",
    "10.0.0.1",
    "6f1c2a3b-0d4e-4f5a-9b8c-7d6e5f4a3b2c",
    "a\"b\\c",
    "tab\there\nnl",
    std::string("nul\0x\x1f", 6),
    "del\x7f",
    "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
    "},{\"Id\":\"",
    "],[,:",
    std::string(200, 'w'),
};

const int64_t kNumbers[] = {
    0,
    -1,
    1700000000,
    123456789012345678,   // 18 digits: the fast path's own
    1234567890123456789,  // 19: the general reader's
    std::numeric_limits<int64_t>::max(),
    std::numeric_limits<int64_t>::min(),
};

// Elements the fast path leaves to the general reader, each valid.
const char* const kOddElements[] = {
    R"({"Ip":"1.1.1.1","Id":"odd-order","IsValid":true,"Ip":"2.2.2.2"})",
    "{\"Id\":\"odd-escape\\u0041\\/\",\"Os\":\"W\xc3\xbc\",\"IsValid\":true}",
    " {\n\t\"Id\" : \"odd-space\" ,\r\n \"IsValid\" : true } ",
    R"({"id":"odd-case","ISVALID":true,"expiresat":1800000000})",
    R"({"Id":"odd-null","Os":null,"Metadata":null,"Offline":null,"IsValid":true})",
    R"({"IsValid":true})",
    R"({})",
    "null",
    R"({"Id":"odd-meta","IsValid":true,"Metadata":[{"Value":"v","Key":"k"},{"Key":"only"},{}]})",
    R"({"Id":"odd-pool","IsValid":true,"Pool":"cad"})",
    R"({"Id":"odd-pool-case","IsValid":true,"pool":"CAD"})",
    // An unknown member that looks like list elements: a wrong guess of
    // where the second half starts, when the middle falls in it.
    R"({"Id":"decoy","IsValid":true,"X":[{"Z":0},{"Id":"d"},{"Z":0},{"Id":"d"},"]},{"],{"Id":"e"}]})",
};

// Damage that the general reader refuses wherever it lands, or that
// changes the list's meaning (both readers must agree either way).
const char* const kDamage[] = {
    ",",     "]",  "[",   "{", "}",    "\"", ":", "x",
    "\xc3(", "\\", "1e3", " ", "null", "0",  "-", ".5",
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  unsigned Below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  FloatingLicense Lease() {
    FloatingLicense l;
    for (std::string* t : {&l.Id, &l.Ip, &l.Os, &l.OsVersion, &l.UserHash,
                           &l.Hostname, &l.Fingerprint, &l.ClientVersion}) {
      *t = Below(3) == 0 ? kTexts[Below(std::size(kTexts))] : "t" + Number();
    }
    l.Offline = Below(2) == 0;
    l.IsValid = Below(5) != 0;
    for (int64_t* n : {&l.CreatedAt, &l.UpdatedAt, &l.ExpiresAt}) {
      *n = kNumbers[Below(std::size(kNumbers))];
    }
    for (unsigned n = Below(3); n > 0; --n) {
      l.Metadata.push_back(
          {kTexts[Below(std::size(kTexts))], kTexts[Below(std::size(kTexts))]});
    }
    const char* pools[] = {"", "cad", "CAD", "default", "other"};
    l.Pool = pools[Below(std::size(pools))];
    return l;
  }

  // One element: mostly the writer's, else odd, or one made odd.
  std::string Element() {
    const unsigned kind = Below(10);
    if (kind == 0) return kOddElements[Below(std::size(kOddElements))];
    std::string e;
    AppendFloatingLicense(Lease(), &e);
    if (kind == 1) MakeOdd(e);
    return e;
  }

  std::string List() {
    std::string text = Below(4) == 0 ? " \n[" : "[";
    for (unsigned n = Below(40); n > 0; --n) {
      text += Element();
      text += n > 1 ? (Below(20) == 0 ? " ,\n" : ",") : "";
    }
    text += "]";
    if (Below(4) == 0) text += "\r\n";
    return text;
  }

  // Damage at a random place: a byte inserted, removed or replaced, text
  // after the list, or the text cut short.
  void Damage(std::string& text) {
    const size_t at =
        text.empty() ? 0 : Below(static_cast<unsigned>(text.size()));
    switch (Below(5)) {
      case 0:
        text.insert(at, kDamage[Below(std::size(kDamage))]);
        return;
      case 1:
        text += kDamage[Below(std::size(kDamage))];
        return;
      case 2:
        if (!text.empty()) text.erase(at, 1);
        return;
      case 3:
        if (!text.empty()) text[at] = kDamage[Below(std::size(kDamage))][0];
        return;
      default:
        text.resize(at);
        return;
    }
  }

 private:
  std::string Number() { return std::to_string(rng_() % 100000); }

  // The writer's element made odd but valid: whitespace between tokens, a
  // name in another case, an escaped letter, an unknown or repeated member.
  void MakeOdd(std::string& e) {
    switch (Below(6)) {
      case 0: {
        const size_t at = e.find(Below(2) == 0 ? "\":" : ",\"");
        e.insert(at + 1, Below(2) == 0 ? " " : "\n\t");
        return;
      }
      case 1: {
        const char* names[] = {
            "\"Ip\":", "\"Metadata\":", "\"IsValid\":", "\"CreatedAt\":"};
        const char* other[] = {
            "\"IP\":", "\"metadata\":", "\"isvalid\":", "\"CREATEDAT\":"};
        const unsigned i = Below(std::size(names));
        e.replace(e.find(names[i]), std::string_view(names[i]).size(),
                  other[i]);
        return;
      }
      case 2:
        e.insert(e.find("\"Os\":\"") + 6, "\\u0041");
        return;
      case 3:
        e.insert(e.size() - 1, R"(,"Extra":[1,{"Id":"q"},"]}"])");
        return;
      case 4: {
        // Numbers in other spellings, some of them not whole or too large:
        // refusals.
        const char* forms[] = {"-0",
                               "0.0",
                               "1e3",
                               "1E3",
                               "00",
                               "01",
                               "-01",
                               "-",
                               "+1",
                               "0x1",
                               "1.",
                               "9223372036854775808",
                               "-9223372036854775809",
                               "18446744073709551616"};
        const size_t at = e.find("\"UpdatedAt\":") + 12;
        e.replace(at, e.find(',', at) - at, forms[Below(std::size(forms))]);
        return;
      }
      default:
        e.insert(1, R"("Ip":"9.9.9.9",)");
        return;
    }
  }

  std::mt19937 rng_;
};

struct Read {
  Result<SavedListPath> path;
  std::vector<FloatingLicense> leases;
};

Read ReadWith(const fs::path& file, const SavedListOptions& options) {
  Read read{SavedListPath::kGeneral, {}};
  read.path = ReadSavedList(
      file, [&read](PackedLease&& l) { read.leases.push_back(l.Unpack()); },
      options);
  if (!read.path) read.leases.clear();
  return read;
}

// Checks `text` through the three ways; answers the paths taken.
std::pair<SavedListPath, SavedListPath> CheckSame(const fs::path& file,
                                                  const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  const Read general = ReadWith(file, {.general_only = true});
  const Read one =
      ReadWith(file, {.split_bytes = std::numeric_limits<uint64_t>::max()});
  const Read two = ReadWith(file, {.split_bytes = 0});
  for (const Read* fast : {&one, &two}) {
    EXPECT_EQ(fast->path.ok(), general.path.ok()) << text;
    if (!general.path.ok() && !fast->path.ok()) {
      EXPECT_EQ(fast->path.error().message, general.path.error().message);
    }
    EXPECT_EQ(fast->leases, general.leases) << text;
  }
  const auto path = [](const Read& r) {
    return r.path.ok() ? *r.path : SavedListPath::kGeneral;
  };
  return {path(one), path(two)};
}

class SavedListReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_saved_readers_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SavedListReadersTest, RandomListsReadTheSameThroughEveryPath) {
  for (int listed = 0; listed < 2; ++listed) {
    SCOPED_TRACE(listed ? "pools listed" : "no pools");
    models::ScopedSeatPoolsForTesting pools(
        listed ? std::vector<models::SeatPool>{{"cad", std::nullopt}}
               : std::vector<models::SeatPool>{});
    Generator gen(20270104 + listed);
    int fast = 0, split = 0, damaged = 0;
    for (int i = 0; i < 1000 && !HasFailure(); ++i) {
      std::string text = gen.List();
      const bool damage = gen.Below(3) == 0;
      if (damage) {
        for (unsigned n = 1 + gen.Below(2); n > 0; --n) gen.Damage(text);
      }
      const auto [one, two] = CheckSame(dir_ / "floating_licenses.json", text);
      fast += one == SavedListPath::kFast;
      split += two == SavedListPath::kFastSplit;
      damaged += damage;
    }
    // Neither path is taken so rarely that the comparison says little.
    EXPECT_GT(fast, 300);
    EXPECT_GT(split, 250);
    EXPECT_GT(damaged, 200);
  }
}

// Elements larger than a reader's buffer, and a file that is mostly not
// the writer's form, through every path.
TEST_F(SavedListReadersTest, LargeElementsAndMostlyOddLists) {
  FloatingLicense big;
  big.Id = "big";
  big.IsValid = true;
  big.Metadata = {{"k", std::string(3 << 20, 'v')}};
  std::string with_big = "[";
  AppendFloatingLicense(big, &with_big);
  with_big += ",";
  AppendFloatingLicense(big, &with_big);
  with_big += "]";
  std::string odd = "[";
  for (int i = 0; i < 3000; ++i) {
    odd += kOddElements[i % std::size(kOddElements)];
    odd += ",";
  }
  odd += "null]";
  const fs::path file = dir_ / "floating_licenses.json";
  for (const std::string& text :
       {with_big, with_big.substr(0, with_big.size() - 5), odd,
        odd.substr(0, odd.size() / 2) + "x" + odd.substr(odd.size() / 2)}) {
    CheckSame(file, text);
  }
}

}  // namespace
}  // namespace corvane::persistence::saved_list_readers_test
