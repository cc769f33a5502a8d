// Pages of the admin list against a plain model: every lease mapped to its
// admin view, filtered, sorted stably and cut, over random tables and
// queries, through a snapshot, through the one-holding fallback, and with
// the pools' live counts kept.
#include "services/floating_license/lease_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "common/clock.h"
#include "services/floating_license/case_fold.h"
#include "services/floating_license/floating_license.h"
#include "services/lease_json/lease_json.h"

namespace corvane::floating_license::list_test {
namespace {

// Tests the parameter parser and the folded search on fixed cases, then compares whole page
// answers with a simple model. The model takes the plain list once per table and filters, sorts
// and cuts it in memory, with none of the table's locking or snapshots. The clock is set to this
// time before a table is filled, so which leases have lapsed does not change during a run.
constexpr int64_t kNow = 1'700'000'000;

// Looks keys up in a list of pairs, the first match winning. A missing key gives nullopt, which
// the parser must tell apart from a key given with an empty value.
ListParams Parse(std::vector<std::pair<std::string, std::string>> given) {
  return ParseListParams(
      [&given](std::string_view key) -> std::optional<std::string> {
        for (const auto& [k, v] : given) {
          if (k == key) return v;
        }
        return std::nullopt;
      });
}

TEST(ListParamsTest, PlainPagedAndRefused) {
  EXPECT_FALSE(Parse({}).Paged);
  EXPECT_FALSE(Parse({{"_", "1"}}).Paged);  // a cache buster is not a page

  ListParams p = Parse({{"search", ""}});
  EXPECT_TRUE(p.Paged && p.Valid);
  EXPECT_EQ(p.Query.Limit, 25u);
  EXPECT_EQ(p.Query.Offset, 0u);
  EXPECT_EQ(p.Query.Sort, ListSort::kSlot);
  EXPECT_FALSE(p.Query.Descending);
  EXPECT_FALSE(p.Query.Pool);

  p = Parse({{"limit", "1000"},
             {"offset", "99999999999999999999999"},
             {"search", "PC-1"},
             {"sort", "expiresAt"},
             {"order", "desc"},
             {"pool", "cad"}});
  EXPECT_TRUE(p.Paged && p.Valid);
  EXPECT_EQ(p.Query.Limit, 1000u);
  EXPECT_EQ(p.Query.Offset, std::numeric_limits<size_t>::max());
  EXPECT_EQ(p.Query.Search, "PC-1");
  EXPECT_EQ(p.Query.Sort, ListSort::kExpiresAt);
  EXPECT_TRUE(p.Query.Descending);
  EXPECT_EQ(p.Query.Pool, "cad");
  EXPECT_EQ(Parse({{"sort", "pool"}}).Query.Sort, ListSort::kPool);

  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {{"limit", "0"}},       {{"limit", "1001"}},    {{"limit", ""}},
      {{"limit", "-1"}},      {{"limit", "+5"}},      {{"limit", "5x"}},
      {{"offset", "-1"}},     {{"offset", "ten"}},    {{"offset", " 1"}},
      {{"sort", "userHash"}}, {{"sort", "HOSTNAME"}}, {{"order", "up"}},
  };
  for (const auto& given : refused) {
    p = Parse(given);
    EXPECT_TRUE(p.Paged) << given[0].first << "=" << given[0].second;
    EXPECT_FALSE(p.Valid) << given[0].first << "=" << given[0].second;
  }
}

TEST(ListParamsTest, SearchFoldsCase) {
  std::string scratch;
  EXPECT_TRUE(ContainsFolded("Build-PC-07", "pc-0", scratch));
  EXPECT_TRUE(ContainsFolded("anything", "", scratch));
  EXPECT_FALSE(ContainsFolded("pc", "pc-0", scratch));
  // The needle is folded by the caller, the text inside the call.
  EXPECT_TRUE(ContainsFolded("\xC3\x89TAGE-2", SimpleFoldKey("\xC3\xa9tage"),
                             scratch));  // É folds to é
  // The Kelvin sign folds to a plain k, so a three-byte needle finds a one-byte letter.
  EXPECT_TRUE(ContainsFolded("Kiln", SimpleFoldKey("\xE2\x84\xAA"),  // Kelvin
                             scratch));
}

// The sort key as the page compares it.
std::string TextKeyOf(std::string_view t) {
  std::string key = SimpleFoldKey(t);
  // Cut after folding, since folding can change the byte length. The two 80-z host names differ
  // only in byte 81, so their keys are equal and they must stay in list order.
  if (key.size() > 64) key.resize(64);
  return key;
}

std::string Expected(const std::vector<dtos::FloatingLicense>& all,
                     const ListQuery& q) {
  const std::string needle = SimpleFoldKey(q.Search);
  std::vector<dtos::FloatingLicense> rows;
  for (const auto& l : all) {
    const std::string pool = l.Pool.value_or("default");
    if (q.Pool && pool != *q.Pool) continue;
    bool found = needle.empty();
    for (const std::string* t :
         {&l.Hostname, &l.Ip, &l.Os, &l.OsVersion, &l.ClientVersion, &l.Id}) {
      found = found || SimpleFoldKey(*t).find(needle) != std::string::npos;
    }
    if (found) rows.push_back(l);
  }
  auto text = [&](const dtos::FloatingLicense& l) {
    switch (q.Sort) {
      case ListSort::kHostname:
        return TextKeyOf(l.Hostname);
      case ListSort::kIp:
        return TextKeyOf(l.Ip);
      default:
        return TextKeyOf(l.Os);
    }
  };
  auto number = [&](const dtos::FloatingLicense& l) {
    return q.Sort == ListSort::kCreatedAt   ? l.CreatedAt
           : q.Sort == ListSort::kUpdatedAt ? l.UpdatedAt
                                            : l.ExpiresAt;
  };
  const bool by_text = q.Sort == ListSort::kHostname ||
                       q.Sort == ListSort::kIp || q.Sort == ListSort::kOs;
  // By the pool's name in byte order, not by case-folded text.
  auto pool = [](const dtos::FloatingLicense& l) {
    return l.Pool.value_or("default");
  };
  if (q.Sort == ListSort::kSlot) {
    if (q.Descending) std::reverse(rows.begin(), rows.end());
  } else {
    std::stable_sort(
        rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
          if (by_text) {
            return q.Descending ? text(a) > text(b) : text(a) < text(b);
          }
          if (q.Sort == ListSort::kPool) {
            return q.Descending ? pool(a) > pool(b) : pool(a) < pool(b);
          }
          return q.Descending ? number(a) > number(b) : number(a) < number(b);
        });
  }
  const size_t total = rows.size();
  const size_t from = std::min(q.Offset, total);
  const size_t to = std::min(total, from + std::min(q.Limit, total - from));
  std::vector<dtos::FloatingLicense> page(rows.begin() + from,
                                          rows.begin() + to);
  std::string json = lease_json::ToJson(page);
  return "{\"total\":" + std::to_string(total) + ",\"rows\":" + json + "}";
}

// Random tables of a few hundred slots (some lapsed, some no longer valid),
// texts that differ only in case, that share prefixes longer than 8 bytes,
// that are not ASCII, and random queries; every answer equals the model's.
TEST(LeaseListTest, PagesMatchTheModel) {
  const std::string hosts[] = {"pc-01",
                               "PC-01",
                               "Pc-02",
                               "\xC3\x89tage-9",
                               "build-server-a",
                               "build-server-B",
                               "",
                               std::string(80, 'z') + "1",
                               std::string(80, 'z') + "0"};
  const std::string searches[] = {"",         "pc",        "PC-0",
                                  "server-b", "\xC3\xa9t", "10.",
                                  "linux",    "id-1",      "nothing-like-it"};
  for (int seed = 0; seed < 24; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](const auto& from) { return from[rng() % std::size(from)]; };
    const bool listed = seed % 2 == 1;
    models::ScopedSeatPoolsForTesting pools(
        listed
            ? std::vector<models::SeatPool>{{"cad", std::nullopt}, {"cam", 50}}
            : std::vector<models::SeatPool>{});
    clock::SetForTesting(kNow);
    repository::LeaseTable table;
    repository::NoTableUsage usage;
    const bool counting = seed % 4 >= 2;
    if (counting) {
      table.WithLock(
          [&](repository::LeaseSlots& s) { s.SetUsage(&usage, kNow); });
    }
    for (int i = 0; i < 300; ++i) {
      models::FloatingLicense l;
      l.Id = "id-" + std::to_string(i);
      l.Fingerprint = "f" + std::to_string(i);
      l.Hostname = pick(hosts);
      l.Ip = "10.0." + std::to_string(rng() % 3) + "." + std::to_string(i);
      l.Os = rng() % 2 ? "Linux" : "windows";
      l.OsVersion = std::to_string(rng() % 5);
      l.ClientVersion = "1." + std::to_string(rng() % 3);
      l.Offline = rng() % 4 == 0;
      l.CreatedAt = kNow - static_cast<int64_t>(rng() % 50);
      l.UpdatedAt = kNow - static_cast<int64_t>(rng() % 50);
      l.ExpiresAt = kNow + static_cast<int64_t>(rng() % 60) - 10;
      l.IsValid = rng() % 10 != 0;
      if (listed) l.Pool = pick(std::vector<std::string>{"", "cad", "cam"});
      table.CreateFloatingLicense(l);
    }
    const std::vector<dtos::FloatingLicense> all = GetFloatingLicenses(table);
    // Some seeds start with every snapshot the table allows taken already:
    // the first page waits until they end, then answers the same.
    std::vector<std::unique_ptr<repository::TableSnapshot>> taken;
    std::jthread ender;  // joined also when an assertion returns early
    if (seed % 3 == 0) {
      table.WithLock([&](repository::LeaseSlots& s) {
        for (size_t i = 0; i < repository::TableSnapshot::kMaxSnapshots; ++i) {
          taken.push_back(std::make_unique<repository::TableSnapshot>());
          ASSERT_TRUE(taken.back()->Begin(s));
        }
      });
      ender = std::jthread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        table.WithLock([&](repository::LeaseSlots&) {
          for (auto& s : taken) s->End();
        });
      });
    }
    for (int n = 0; n < 60; ++n) {
      ListQuery q;
      q.Limit = 1 + rng() % 40;
      q.Offset = rng() % 4 == 0 ? 0 : rng() % 320;
      q.Search = pick(searches);
      q.Sort = static_cast<ListSort>(rng() % 8);
      q.Descending = rng() % 2;
      if (rng() % 3 == 0) {
        q.Pool = pick(std::vector<std::string>{"default", "cad", "cam", "cax"});
      }
      ASSERT_EQ(GetFloatingLicensesPageJson(table, q), Expected(all, q))
          << "seed " << seed << " query " << n;
    }
    if (ender.joinable()) ender.join();
  }
}

}  // namespace
}  // namespace corvane::floating_license::list_test
