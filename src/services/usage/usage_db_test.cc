// The usage database on disk: roll-ups as minutes are written (late
// additions included), retention, the event queries, a restart, and a
// damaged file set aside.
#include "services/usage/usage_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>

namespace corvane::usage {
namespace {

namespace fs = std::filesystem;

// Midnight UTC, so the same number is also the start of its minute, hour and day bucket, and the
// tests can expect it unchanged as At for all three steps.
constexpr int64_t kDay0 = 1'765'929'600;  // 2025-12-17T00:00:00Z

// Gives each test a directory of its own; the random number and test name keep runs at the same
// time apart. The databases are locals of the test body, so they are closed before TearDown
// removes the files.
class UsageDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_usage_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
  // handed back as null. Callers check the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<UsageDb> Open() {
    auto db = UsageDb::Open(dir_ / "usage.db", kDay0);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
    return db.ok() ? std::move(*db) : nullptr;
  }

  fs::path dir_;
};

UsageRow Minute(int64_t at, std::string pool, Counts c) {
  return {at, std::move(pool), c};
}

// Rows of one pool and bucket merge: the first count, the peak, takes the larger value and the
// other five add up. For cad at kDay0 + 60, {3, 2, 5, 0, 0, 1} and the later {2, 0, 0, 0, 1, 0}
// give {3, 2, 5, 0, 1, 1}.
TEST_F(UsageDbTest, MinutesRollUpIntoHoursAndDays) {
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->AddMinutes({
                         Minute(kDay0 + 60, "cad", {3, 2, 5, 0, 0, 1}),
                         Minute(kDay0 + 120, "cad", {5, 2, 0, 1, 0, 0}),
                         Minute(kDay0 + 120, "view", {1, 1, 0, 0, 0, 0}),
                         Minute(kDay0 + kHour, "cad", {4, 0, 0, 0, 1, 0}),
                     })
          .ok());
  // A lapse found by the sweep after its minute was written.
  ASSERT_TRUE(
      db->AddMinutes({Minute(kDay0 + 60, "cad", {2, 0, 0, 0, 1, 0})}).ok());

  auto minutes = db->Usage(kMinute, kDay0, kDay0 + kDay, "cad");
  ASSERT_TRUE(minutes.ok());
  EXPECT_EQ(*minutes, (std::vector<UsageRow>{
                          Minute(kDay0 + 60, "cad", {3, 2, 5, 0, 1, 1}),
                          Minute(kDay0 + 120, "cad", {5, 2, 0, 1, 0, 0}),
                          Minute(kDay0 + kHour, "cad", {4, 0, 0, 0, 1, 0}),
                      }));
  // The late addition must reach the hour as well: cad's peaks 3, 5 and 2 give 5, its takes 2 + 2
  // give 4, and the one lapse comes from the second write.
  auto hours = db->Usage(kHour, kDay0, kDay0 + kDay, std::nullopt);
  ASSERT_TRUE(hours.ok());
  EXPECT_EQ(*hours, (std::vector<UsageRow>{
                        Minute(kDay0, "cad", {5, 4, 5, 1, 1, 1}),
                        Minute(kDay0, "view", {1, 1, 0, 0, 0, 0}),
                        Minute(kDay0 + kHour, "cad", {4, 0, 0, 0, 1, 0}),
                    }));
  // Both ends of the range are inclusive, so equal ends still find the day starting there. Its 2
  // lapses are one from each hour.
  auto days = db->Usage(kDay, kDay0, kDay0, "cad");
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(*days,
            (std::vector<UsageRow>{Minute(kDay0, "cad", {5, 4, 5, 1, 2, 1})}));
}

TEST_F(UsageDbTest, RetentionKeepsEachKindForItsDays) {
  auto db = Open();
  ASSERT_TRUE(db);
  const int64_t old = kDay0 - 3 * kDay;
  ASSERT_TRUE(db->AddMinutes({Minute(old, "cad", {1, 1, 0, 0, 0, 0}),
                              Minute(kDay0, "cad", {2, 1, 0, 0, 0, 0})})
                  .ok());
  ASSERT_TRUE(
      db->AddEvents(
            {{old, "take", "a", "cad", "10.0.0.1", "pc", false, "u", 1, 0},
             {kDay0, "take", "b", "cad", "10.0.0.2", "pc2", true, "u", 1, 0}})
          .ok());
  // The older entries are now three days and an hour old, past the limits of 2 days but inside
  // those of 5 and 10. Their minute row and event go, while the hour and day rows made from that
  // minute stay.
  ASSERT_TRUE(db->Prune(kDay0 + kHour, {2, 5, 10, 2}).ok());
  for (auto [step, kept] : {std::pair{kMinute, 1u}, {kHour, 2u}, {kDay, 2u}}) {
    auto rows = db->Usage(step, 0, kDay0 * 2, std::nullopt);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), kept) << step;
  }
  auto events = db->Events(0, kDay0 * 2, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Id, "b");
}

// Refusals with a reason add the reason and group columns on first use
// (a database written without a policy keeps its form); events written
// before them read back with empty reasons, and a reopen finds them.
TEST_F(UsageDbTest, DenialReasonsAddTheirColumnsOnFirstUse) {
  // The fields left out take their defaults, which a row without those columns must also read back
  // as.
  const Event plain{kDay0 + 1, "deny", "", "cad", "10.0.0.1", "pc", false};
  const Event max{kDay0 + 2, "deny", "", "cad", "10.0.0.2", "pc2",
                  false,     "u2",   1,  0,     "max",      "contractors"};
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->AddEvents({plain}).ok());
  }
  {
    auto db = Open();
    ASSERT_TRUE(db);
    // No reason has been written yet, so this query has to work on a table without the two
    // columns.
    auto before = db->Events(kDay0, kDay0 + 9, std::nullopt, std::nullopt, 9);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(*before, std::vector<Event>{plain});
    ASSERT_TRUE(db->AddEvents({max}).ok());
  }
  auto db = Open();
  ASSERT_TRUE(db);
  auto events = db->Events(kDay0, kDay0 + 9, std::nullopt, std::nullopt, 9);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, (std::vector<Event>{max, plain}));
}

TEST_F(UsageDbTest, EventsNewestFirstFilteredAndLimited) {
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->AddEvents({
                                  {kDay0 + 1, "take", "a", "cad", "10.0.0.1",
                                   "pc", false, "u", 1, 0},
                                  {kDay0 + 2, "deny", "", "cad", "10.0.0.2",
                                   "pc2", false, "u", 1, 0},
                                  {kDay0 + 2, "take", "c", "view", "10.0.0.3",
                                   "pc3", true, "u", 1, 0},
                                  {kDay0 + 9, "drop", "a", "cad", "10.0.0.1",
                                   "pc", false, "u", 1, 0},
                              })
                    .ok());
  }
  auto db = Open();  // a restart keeps them
  ASSERT_TRUE(db);
  auto ids = [&](std::optional<std::string> type,
                 std::optional<std::string> pool, int64_t limit,
                 int64_t to = kDay0 + 100) {
    std::vector<std::string> out;
    auto events = db->Events(kDay0, to, type, pool, limit);
    EXPECT_TRUE(events.ok());
    if (!events.ok()) return out;
    for (const Event& e : *events) out.push_back(e.Type + ":" + e.Id);
    return out;
  };
  using V = std::vector<std::string>;
  // Two events share kDay0 + 2; the one added later comes first.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, 10),
            (V{"drop:a", "take:c", "deny:", "take:a"}));
  EXPECT_EQ(ids("take", std::nullopt, 10), (V{"take:c", "take:a"}));
  // The limit counts matches after the pool filter: take:c is in another pool and uses up none of
  // the 2.
  EXPECT_EQ(ids(std::nullopt, "cad", 2), (V{"drop:a", "deny:"}));
  // The end is inclusive: both events at kDay0 + 2 stay and the drop at kDay0 + 9 falls out.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, 10, kDay0 + 2),
            (V{"take:c", "deny:", "take:a"}));
  // Texts go in as values, never as SQL.
  ASSERT_TRUE(db->AddEvents({{kDay0 + 50, "take", "x'); DROP TABLE events;--",
                              "cad", "", "", false, "", 1, 0}})
                  .ok());
  EXPECT_EQ(ids("take", "cad", 1), (V{"take:x'); DROP TABLE events;--"}));
}

// A database written before the events had their user, seats and held time
// gains the columns: its old events read with the defaults, new ones keep
// every field.
TEST_F(UsageDbTest, AnOlderDatabaseGainsTheNewEventColumns) {
  {
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "usage.db").string().c_str(), &old),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old, R"(
CREATE TABLE events (
  at INTEGER NOT NULL, type TEXT NOT NULL, id TEXT NOT NULL,
  pool TEXT NOT NULL, ip TEXT NOT NULL, hostname TEXT NOT NULL,
  offline INTEGER NOT NULL);
INSERT INTO events VALUES (100, 'take', 'a', 'cad', '10.0.0.1', 'pc', 0);)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(old);
  }
  // The first pass adds the columns and one full event; the second must cope with columns already
  // there and read the same two events.
  for (int open = 0; open < 2; ++open) {  // and again once migrated
    auto db = Open();
    ASSERT_TRUE(db);
    if (open == 0) {
      ASSERT_TRUE(db->AddEvents({{200, "drop", "a", "cad", "10.0.0.1", "pc",
                                  false, "u1", 1, 100}})
                      .ok());
    }
    auto events = db->Events(0, 300, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(
        *events,
        (std::vector<Event>{
            {200, "drop", "a", "cad", "10.0.0.1", "pc", false, "u1", 1, 100},
            {100, "take", "a", "cad", "10.0.0.1", "pc", false, "", 1, 0},
        }));
  }
}

TEST_F(UsageDbTest, ADamagedFileIsSetAsideAndANewOneStarted) {
  {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // Open reads it. They do not start with an SQLite header.
    std::ofstream(dir_ / "usage.db", std::ios::binary)
        << std::string(8192, 'x');
  }
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->AddMinutes({Minute(kDay0, "cad", {1, 1, 0, 0, 0, 0})}).ok());
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    // The trailing dot leaves out the new usage.db and SQLite's side files, whose names go on with
    // a hyphen. The size of 8192 shows that the damaged file was kept at full length.
    if (name.rfind("usage.db.", 0) == 0) {
      ++aside;
      EXPECT_EQ(fs::file_size(e.path()), 8192u);
    }
  }
  EXPECT_EQ(aside, 1);
#ifndef _WIN32
  // The new file must be readable and writable by its owner alone. Windows does not map its access
  // rights onto these bits.
  EXPECT_EQ(fs::status(dir_ / "usage.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

}  // namespace
}  // namespace corvane::usage
