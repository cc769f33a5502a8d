// The journal through the lease store: what a crash leaves on disk (the
// directory copied at that moment) restores the table as it was, through
// saves, failed saves, a failing disk and damaged files.
#include "services/persistence/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "models/seat_pool.h"
#include "platform/testing.h"
#include "services/metrics/server_metrics.h"
#include "services/persistence/journal_record.h"
#include "services/persistence/lease_store.h"
#include "services/persistence/restore.h"
#include "services/persistence/saved_form.h"

// A namespace of its own: unity builds put test files side by side.
namespace corvane::persistence::journal_test {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kT = 1700000000;

FloatingLicense Lease(const std::string& id, bool offline = false) {
  FloatingLicense l;
  l.Id = id;
  l.Ip = "10.0.0.1";
  l.Hostname = "pc-" + id;
  l.Fingerprint = "fp-" + id;
  l.Offline = offline;
  l.CreatedAt = kT;
  l.UpdatedAt = kT;
  l.ExpiresAt = kT + 60;
  l.IsValid = true;
  return l;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

ScanResult ScanFile(const fs::path& p) {
  return ScanJournal(ReadText(p), [](const JournalRecord&) {});
}

std::vector<FloatingLicense> ById(std::vector<FloatingLicense> leases) {
  std::sort(leases.begin(), leases.end(),
            [](const auto& a, const auto& b) { return a.Id < b.Id; });
  return leases;
}

std::vector<std::string> Ids(const std::vector<FloatingLicense>& leases) {
  std::vector<std::string> ids;
  for (const auto& l : leases) ids.push_back(l.Id);
  return ids;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::SetForTesting(kT);
    root_ = fs::temp_directory_path() /
            ("corvane_journal_" + std::to_string(std::random_device{}()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dir_ = root_ / "state";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    store_.reset();
    clock::ResetForTesting();
    fs::remove_all(root_);
  }

  LeaseStore& Open(bool journal = true, uint64_t journal_max_bytes = 0) {
    store_ =
        std::make_unique<LeaseStore>(table_, dir_, journal, journal_max_bytes);
    store_->RestoreFloatingLicenses();
    return *store_;
  }
  // Change `last` (and every one before it) is on disk: the state a kill
  // leaves from here on.
  void Commit(repository::ChangeNumber last) {
    std::atomic<bool> done{false};
    store_->WhenDurable(last, [&done] { done = true; });
    while (!done) std::this_thread::yield();
  }
  // The files as a kill at this moment leaves them.
  fs::path Crash() {
    const fs::path copy = root_ / ("crash" + std::to_string(++crashes_));
    fs::copy(dir_, copy, fs::copy_options::recursive);
    return copy;
  }
  std::vector<FloatingLicense> RestoreFrom(const fs::path& dir) {
    repository::LeaseTable table;
    LeaseStore store(table, dir, true);
    store.RestoreFloatingLicenses();
    store.Stop();
    return table.GetFloatingLicenses();
  }
  // Changes [from, to) of 40 leases in `table` with notes of 2,000 bytes (a
  // whole record each), each awaited until it is on disk and the saves it
  // set off are written; the files restore the table at every 50th.
  // Answers the largest the current journal file's records were after one.
  uint64_t ChangeNotes(repository::LeaseTable& table, LeaseStore& store,
                       int from, int to) {
    uint64_t largest = 0;
    for (int i = from; i < to; ++i) {
      FloatingLicense l = Lease("l" + std::to_string(i % 40));
      l.Metadata = {
          {"note", std::string(2000, static_cast<char>('a' + i % 26))}};
      // New metadata: a whole record each.
      const repository::ChangeNumber change =
          i < 40 ? table.CreateFloatingLicense(l)
                 : table.UpdateFloatingLicense(l);
      std::atomic<bool> done{false};
      store.WhenDurable(change, [&done] { done = true; });
      while (!done) std::this_thread::yield();
      // Records before a save's snapshot go to the covered file: this one
      // came after the last save and its turn to a new file. Read from the
      // journal's own count, not the file: a reader holding the file open
      // would make the save's turn fail on Windows.
      largest = std::max<uint64_t>(
          largest,
          static_cast<uint64_t>(metrics::Server().JournalBytes.Value()));
      store.WaitUntilIdle();
      if (i % 50 == 49) {
        EXPECT_EQ(ById(RestoreFrom(Crash())), ById(table.GetFloatingLicenses()))
            << "after change " << i;
      }
    }
    return largest;
  }
  std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path dir_;
  int crashes_ = 0;
  repository::LeaseTable table_;
  std::unique_ptr<LeaseStore> store_;
};

// Takes, a refresh with new metadata, renews from a new address, a drop and
// a sweep: each is a record, and the files restore exactly the live table.
TEST_F(JournalTest, EveryKindOfChangeSurvivesACrash) {
  Open();
  for (const char* id : {"a", "b", "c", "d"}) {
    table_.CreateFloatingLicense(Lease(id, id[0] == 'c'));
  }
  FloatingLicense b = *table_.GetFloatingLicense("b");
  b.Metadata = {{"seat", "7"}};
  b.UpdatedAt = kT + 5;
  table_.UpdateFloatingLicense(b);
  FloatingLicense a = *table_.GetFloatingLicense("a");
  a.Ip = "2001:db8::5";
  a.UpdatedAt = kT + 20;
  a.ExpiresAt = kT + 200;
  table_.UpdateFloatingLicense(a);  // a renew: a small record
  ASSERT_TRUE(table_.DeleteFloatingLicense("d"));
  table_.CreateFloatingLicense(Lease("e"));
  clock::SetForTesting(kT + 100);  // b, c and e lapse; a lives on
  table_.DeleteZombieLicenses();
  FloatingLicense f = Lease("f");
  f.ExpiresAt = kT + 160;
  Commit(table_.CreateFloatingLicense(f));
  const auto live = table_.GetFloatingLicenses();
  ASSERT_EQ(Ids(live), (std::vector<std::string>{"a", "f"}));
  const fs::path crashed = Crash();
  EXPECT_EQ(Files(crashed),
            std::vector<std::string>{"floating_licenses.journal"});
  EXPECT_EQ(ById(RestoreFrom(crashed)), ById(live));

  // Before the sweep the lapsed leases were still live for a later clock
  // that reads them: they are not restored when they have lapsed.
  clock::SetForTesting(kT + 10);
  FloatingLicense c = *table_.GetFloatingLicense("a");
  EXPECT_EQ(c.Ip, "2001:db8::5");
}

// Records after a save find their saved lease whatever the id's length
// (ids of the server's own 36 characters are looked up another way than
// the rest), and two ids that differ in their last character only stay
// apart.
TEST_F(JournalTest, RecordsFindSavedLeasesByIdsOfEveryLength) {
  LeaseStore& store = Open();
  const std::string uuid = "3f2b8c1e-9d4a-4e7b-a6c5-1b2d3e4f5a6";
  const std::vector<std::string> ids = {uuid + "b", uuid + "c",
                                        uuid.substr(0, 35), uuid + "bb", "x"};
  for (const std::string& id : ids) table_.CreateFloatingLicense(Lease(id));
  store.SaveFloatingLicenses(true);
  for (const std::string& id : ids) {
    FloatingLicense l = *table_.GetFloatingLicense(id);
    l.Ip = "10.9.9." + std::to_string(id.size());
    l.UpdatedAt = kT + 10;
    l.ExpiresAt = kT + 300;
    table_.UpdateFloatingLicense(l);  // a renew record
  }
  ASSERT_TRUE(table_.DeleteFloatingLicense(uuid + "c"));
  FloatingLicense again = Lease(uuid + "b");
  again.Hostname = "moved";
  Commit(table_.UpdateFloatingLicense(
      again));  // a whole record over a saved lease
  const auto live = table_.GetFloatingLicenses();
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(ById(RestoreFrom(Crash())), ById(live));
}

// The save is the checkpoint: the journal starts again after it, and a
// crash between the save and the removal of the covered file replays
// records the save already holds, to the same table.
TEST_F(JournalTest, SavesCheckpointTheJournal) {
  LeaseStore& store = Open();
  repository::ChangeNumber last = 0;
  for (int i = 0; i < 50; ++i)
    last = table_.CreateFloatingLicense(Lease("l" + std::to_string(i)));
  Commit(last);
  const fs::path before_save = Crash();
  const size_t full = ScanFile(dir_ / "floating_licenses.journal").good_bytes;
  store.SaveFloatingLicenses(true);
  store_->WaitUntilIdle();
  Commit(table_.CreateFloatingLicense(Lease("after")));
  EXPECT_LT(ScanFile(dir_ / "floating_licenses.journal").good_bytes, full / 10);
  EXPECT_FALSE(fs::exists(dir_ / "floating_licenses.journal.old"));
  EXPECT_EQ(ById(RestoreFrom(Crash())), ById(table_.GetFloatingLicenses()));

  // The save renamed into place, the covered file not yet removed.
  fs::copy_file(dir_ / "floating_licenses.json",
                before_save / "floating_licenses.json",
                fs::copy_options::overwrite_existing);
  fs::rename(before_save / "floating_licenses.journal",
             before_save / "floating_licenses.journal.old");
  fs::copy_file(dir_ / "floating_licenses.journal",
                before_save / "floating_licenses.journal");
  EXPECT_EQ(ById(RestoreFrom(before_save)), ById(table_.GetFloatingLicenses()));
}

// Saves begun, each ok or not.
uint64_t Saves() {
  uint64_t n = 0;
  for (uint64_t b : metrics::Server().SaveDuration.Buckets()) n += b;
  return n;
}

// A journal file whose records pass the bound sets off a save at once,
// past the throttle (the clock stands still and nothing asks for a save
// here), that starts the journal over: the file stays within the bound and
// a record, and the files restore the table at every commit. While saves
// fail, the file goes on (the covered one stays) and a save is tried once
// per bound's worth of records, not after every commit; once they work
// again, the journal starts over within a bound's worth. No bound: no save.
TEST_F(JournalTest, AFileThatPassesItsBoundIsSavedAndStartsOver) {
  constexpr uint64_t kBound = 64 << 10;
  constexpr int kChanges = 200;  // records of about 2 KB: 400 KB in all
  struct Case {
    const char* name;
    uint64_t bound;
    bool saves_fail;
    uint64_t saves_min, saves_max;
    uint64_t largest_min, largest_max;  // the current file's records
  };
  const Case cases[] = {
      {"no bound", 0, false, 0, 0, 400 << 10, 500 << 10},
      {"bound", kBound, false, 5, 7, kBound, kBound + (3 << 10)},
      {"saves fail", kBound, true, 5, 7, 300 << 10, 500 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    repository::LeaseTable table;
    LeaseStore store(table, dir_, true, c.bound);
    store.RestoreFloatingLicenses();
    const fs::path unsaveable = dir_ / "floating_licenses.json" / "x";
    if (c.saves_fail) fs::create_directories(unsaveable);
    const uint64_t saves_before = Saves();
    const uint64_t largest = ChangeNotes(table, store, 0, kChanges);
    EXPECT_GE(Saves() - saves_before, c.saves_min);
    EXPECT_LE(Saves() - saves_before, c.saves_max);
    EXPECT_GE(largest, c.largest_min);
    EXPECT_LE(largest, c.largest_max);
    if (c.saves_fail) {
      fs::remove_all(unsaveable.parent_path());
      // 80 KB: the first save in place removes the covered file, the next
      // one starts the journal over.
      ChangeNotes(table, store, kChanges, kChanges + 40);
      EXPECT_LT(ScanFile(dir_ / "floating_licenses.journal").good_bytes,
                kBound);
    }
    store.Stop();  // what the last save queued for the journal is done
    EXPECT_FALSE(fs::exists(dir_ / "floating_licenses.journal.old"));
    EXPECT_EQ(ById(RestoreFrom(Crash())), ById(table.GetFloatingLicenses()));
  }
}

// With pools listed, a lease's pool survives the journal (the full record
// and the renew's small one) and the saved list. Restored while its pool is
// no longer listed, a lease goes to the default pool, full or not.
TEST_F(JournalTest, PoolsSurviveTheJournalAndTheSavedList) {
  auto pools = std::make_unique<models::ScopedSeatPoolsForTesting>(
      std::vector<models::SeatPool>{{"cad", 1}, {"view", 5}});
  LeaseStore& store = Open();
  for (const auto& [id, pool] : {std::pair{"a", "cad"},
                                 {"b", "view"},
                                 {"c", "default"},
                                 {"d", "view"}}) {
    FloatingLicense l = Lease(id);
    l.Pool = pool;
    table_.CreateFloatingLicense(l);
  }
  FloatingLicense b = *table_.GetFloatingLicense("b");
  b.UpdatedAt = kT + 5;
  b.ExpiresAt = kT + 90;
  Commit(table_.UpdateFloatingLicense(b));
  const fs::path journal_only = Crash();
  const auto before_save = ById(table_.GetFloatingLicenses());
  store.SaveFloatingLicenses(true);
  store_->WaitUntilIdle();
  FloatingLicense d = *table_.GetFloatingLicense("d");
  d.Ip = "10.9.9.9";  // a renew from elsewhere
  Commit(table_.UpdateFloatingLicense(d));
  const fs::path saved = Crash();
  EXPECT_NE(ReadText(saved / "floating_licenses.json")
                .find(R"("IsValid":true,"Pool":"cad"})"),
            std::string::npos);
  const auto live = ById(table_.GetFloatingLicenses());
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[1].Pool, "view");
  EXPECT_EQ(ById(RestoreFrom(journal_only)), before_save);
  EXPECT_EQ(ById(RestoreFrom(saved)), live);

  pools.reset();
  pools = std::make_unique<models::ScopedSeatPoolsForTesting>(
      std::vector<models::SeatPool>{{"view", 5}, {"default", 0}});
  std::vector<std::string> restored_pools;
  for (const FloatingLicense& l : ById(RestoreFrom(saved))) {
    restored_pools.push_back(l.Pool);
  }
  EXPECT_EQ(restored_pools,
            (std::vector<std::string>{"default", "view", "default", "view"}));
}

// A save that fails leaves the covered file; the journal goes on in the
// current one, and the first save that works removes the covered file.
TEST_F(JournalTest, AFailedSaveKeepsTheCoveredFile) {
  fs::create_directories(dir_ / "floating_licenses.json" / "x");  // not a file
  LeaseStore& store = Open();
  fs::remove_all(dir_ / "floating_licenses.json.2023-11-14T22-13-20Z");
  fs::create_directories(dir_ / "floating_licenses.json" / "x");
  table_.CreateFloatingLicense(Lease("a"));
  store.SaveFloatingLicenses(true);
  ASSERT_FALSE(store.LastSaveStatus().ok());
  table_.CreateFloatingLicense(Lease("b"));
  store.SaveFloatingLicenses(true);  // fails again: no new file this time
  const repository::ChangeNumber c = table_.CreateFloatingLicense(Lease("c"));
  Commit(c);
  fs::path crashed = Crash();
  fs::remove_all(crashed / "floating_licenses.json");
  EXPECT_EQ(Files(crashed),
            (std::vector<std::string>{"floating_licenses.journal",
                                      "floating_licenses.journal.old"}));
  EXPECT_EQ(Ids(RestoreFrom(crashed)),
            (std::vector<std::string>{"a", "b", "c"}));

  fs::remove_all(dir_ / "floating_licenses.json");
  store.SaveFloatingLicenses(true);
  ASSERT_TRUE(store.LastSaveStatus().ok());
  Commit(c);
  store_->Stop();
  EXPECT_FALSE(fs::exists(dir_ / "floating_licenses.journal.old"));
  EXPECT_EQ(Ids(RestoreFrom(Crash())),
            (std::vector<std::string>{"a", "b", "c"}));
}

// While the journal cannot be written, changes are served and answered;
// the failure is reported, and the records are written once it can be.
TEST_F(JournalTest, AFailingDiskNeitherStopsServingNorLosesTheRecords) {
  fs::create_directories(dir_ / "floating_licenses.journal");  // unopenable
  Journal journal{PersistenceFiles(dir_)};
  journal.Start();
  table_.WithLock([&](repository::LeaseSlots& s) { s.SetChanges(&journal); });
  EXPECT_FALSE(journal.LastStatus().ok());
  const repository::ChangeNumber a = table_.CreateFloatingLicense(Lease("a"));
  std::atomic<bool> answered{false};
  journal.WhenDone(a, [&answered] { answered = true; });
  while (!answered) std::this_thread::yield();  // though nothing was written
  EXPECT_FALSE(journal.LastStatus().ok());
  EXPECT_EQ(table_.GetFloatingLicensesCount(), 1);

  fs::remove_all(dir_ / "floating_licenses.journal");
  table_.CreateFloatingLicense(Lease("b"));
  journal.WaitUntilCommitted();
  EXPECT_TRUE(journal.LastStatus().ok());
  EXPECT_EQ(Ids(RestoreFrom(Crash())), (std::vector<std::string>{"a", "b"}));
  table_.WithLock([](repository::LeaseSlots& s) { s.SetChanges(nullptr); });
}

// Lease `id` with a note of a MiB, its first letter `mark`: a whole record
// of that size each time it changes.
FloatingLicense BigLease(const std::string& id, int mark) {
  FloatingLicense l = Lease(id);
  l.Metadata = {{"note", std::string(1 << 20, static_cast<char>('a' + mark))}};
  return l;
}

// Changes lease `id` `times` times by a MiB each (enough to pass the bound
// of unwritten records), each awaited as an answer is.
void ChangeBig(repository::LeaseTable& table, LeaseStore& store,
               const std::string& id, int times) {
  table.CreateFloatingLicense(BigLease(id, 0));
  for (int i = 1; i < times; ++i) {
    const repository::ChangeNumber change =
        table.UpdateFloatingLicense(BigLease(id, i % 26));
    std::atomic<bool> done{false};
    store.WhenDurable(change, [&done] { done = true; });
    while (!done) std::this_thread::yield();
  }
}

// Past the bound of unwritten records the journal drops them: it reports
// the failure while the disk fails and after, until a save holds them, and
// once the disk works it asks for that save at once, with no change to
// come first.
TEST_F(JournalTest, DroppedRecordsKeepTheJournalFailingUntilASaveHoldsThem) {
  fs::create_directories(dir_ / "floating_licenses.journal" / "x");
  std::atomic<int> asked{0};
  Journal journal{PersistenceFiles(dir_), 0, [&asked] { ++asked; }};
  journal.Start();
  table_.WithLock([&](repository::LeaseSlots& s) { s.SetChanges(&journal); });
  const uint64_t failures = metrics::Server().JournalFailures.Value();
  // Each change waited for, so that each is a failed commit of its own.
  table_.CreateFloatingLicense(BigLease("a", 0));
  journal.WaitUntilCommitted();
  for (int i = 1; i < 70; ++i) {
    table_.UpdateFloatingLicense(BigLease("a", i % 26));
    journal.WaitUntilCommitted();
  }
  EXPECT_FALSE(journal.LastStatus().ok());
  EXPECT_GE(metrics::Server().JournalFailures.Value(), failures + 70);
  EXPECT_EQ(asked, 0);

  fs::remove_all(dir_ / "floating_licenses.journal");
  for (int i = 0; i < 100 && asked == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(asked, 1);
  table_.CreateFloatingLicense(Lease("b"));  // before the save: dropped
  journal.WaitUntilCommitted();
  EXPECT_FALSE(journal.LastStatus().ok());
  EXPECT_EQ(asked, 1);

  // The save's snapshot: the records after it go to a new file.
  table_.WithLock([&](repository::LeaseSlots&) { journal.StartNewFile(); });
  table_.CreateFloatingLicense(Lease("c"));
  journal.WaitUntilCommitted();
  EXPECT_TRUE(journal.LastStatus().ok());
  table_.WithLock([](repository::LeaseSlots& s) { s.SetChanges(nullptr); });
  journal.Stop();
  EXPECT_EQ(Ids(RestoreFrom(Crash())), (std::vector<std::string>{"c"}));
}

// A disk outage of every kind at once: a failed save left the covered
// file, then the journal cannot grow and its records overflow. Once the
// disk works again the first save holds every change and the journal goes
// on in a new file: nothing answered after it is lost.
TEST_F(JournalTest, ChangesAfterAnOverflowAreKeptOnceTheDiskRecovers) {
  LeaseStore& store = Open();
  fs::create_directories(dir_ / "floating_licenses.json" / "x");  // not a file
  table_.CreateFloatingLicense(Lease("a"));
  store.SaveFloatingLicenses(true);
  ASSERT_FALSE(store.LastSaveStatus().ok());
  ASSERT_TRUE(fs::exists(dir_ / "floating_licenses.journal.old"));
  {
    const platform::testing::FileSizeLimit limit(4 << 20);
    if (!limit.Active()) GTEST_SKIP() << "no file-size limit here";
    ChangeBig(table_, store, "b", 70);
    EXPECT_FALSE(store.LastJournalStatus().ok());
  }
  fs::remove_all(dir_ / "floating_licenses.json");
  store.SaveFloatingLicenses(true);
  ASSERT_TRUE(store.LastSaveStatus().ok());
  Commit(table_.CreateFloatingLicense(Lease("c")));
  EXPECT_TRUE(store.LastJournalStatus().ok());
  EXPECT_EQ(ById(RestoreFrom(Crash())), ById(table_.GetFloatingLicenses()));
}

// A forced save (the one at shut-down) returns once the journal has turned
// to its new file and removed the covered one, not when its records alone
// are done: the covered file is there after a failed save, and gone after
// the next one, each time.
TEST_F(JournalTest, AForcedSaveReturnsWithTheJournalsFileWorkDone) {
  LeaseStore& store = Open();
  const fs::path saved = dir_ / "floating_licenses.json";
  for (int i = 0; i < 200; ++i) {
    const bool fail = i % 4 == 3;
    if (fail) {
      fs::remove(saved);
      fs::create_directories(saved / "x");  // not a file
    }
    table_.CreateFloatingLicense(Lease("l" + std::to_string(i)));
    store.SaveFloatingLicenses(true);
    ASSERT_EQ(fs::exists(dir_ / "floating_licenses.journal.old"), fail)
        << "after save " << i;
    if (fail) fs::remove_all(saved);
  }
}

// Saved leases first in saved order, then those first seen in the journal
// in record order; offline ones ahead of online ones throughout.
TEST_F(JournalTest, RestoreOrderFollowsTheSavedListThenTheRecords) {
  WriteText(
      dir_ / "floating_licenses.json",
      EncodeFloatingLicenses({Lease("s1"), Lease("s2", true), Lease("s3")}));
  Open();
  table_.CreateFloatingLicense(Lease("j1"));
  table_.CreateFloatingLicense(Lease("j2", true));
  ASSERT_TRUE(table_.DeleteFloatingLicense("s1"));
  FloatingLicense s3 = *table_.GetFloatingLicense("s3");
  s3.Hostname = "renamed";  // a whole record for a saved lease
  Commit(table_.UpdateFloatingLicense(s3));
  EXPECT_EQ(Ids(RestoreFrom(Crash())),
            (std::vector<std::string>{"s2", "j2", "s3", "j1"}));
}

// A torn end is cut off and the journal goes on after it. A record
// damaged before the end: the file is copied aside and cut there; the
// records of a file after it still count; the next restore reads the same.
TEST_F(JournalTest, DamagedAndTornJournalFiles) {
  Open();
  repository::ChangeNumber last = 0;
  for (const char* id : {"a", "b", "c"}) {
    last = table_.CreateFloatingLicense(Lease(id));
  }
  Commit(last);
  store_->Stop();
  store_.reset();
  // The records, then the zeros reserved after them.
  const std::string bytes = ReadText(dir_ / "floating_licenses.journal");
  ScanResult scan = ScanJournal(bytes, [](const JournalRecord&) {});
  ASSERT_EQ(scan.end, ScanEnd::kClean);
  ASSERT_EQ(scan.records, 3u);
  const size_t record = (scan.good_bytes - kJournalMagic.size()) / 3;
  const size_t second = kJournalMagic.size() + record;
  std::string flipped = bytes;
  flipped[second + 20] ^= 0x10;  // inside the second record's payload

  // The last record cut short, the zeros after it as they were.
  const fs::path torn = Crash();
  std::string cut = bytes;
  std::fill_n(cut.begin() + scan.good_bytes - 5, 5, '\0');
  WriteText(torn / "floating_licenses.journal", cut);
  {
    repository::LeaseTable table;
    LeaseStore store(table, torn, true);
    store.RestoreFloatingLicenses();
    EXPECT_EQ(Ids(table.GetFloatingLicenses()),
              (std::vector<std::string>{"a", "b"}));
    table.CreateFloatingLicense(Lease("d"));
    store.Stop();
    EXPECT_EQ(Ids(RestoreFrom(torn)),
              (std::vector<std::string>{"a", "b", "d"}));
  }

  const fs::path damaged = Crash();
  WriteText(damaged / "floating_licenses.journal", flipped);
  {
    repository::LeaseTable table;
    LeaseStore store(table, damaged, true);
    store.RestoreFloatingLicenses();
    EXPECT_EQ(Ids(table.GetFloatingLicenses()), std::vector<std::string>{"a"});
    table.CreateFloatingLicense(Lease("e"));
    store.Stop();
    const std::string aside = "floating_licenses.journal.2023-11-14T22-13-20Z";
    EXPECT_EQ(Files(damaged),
              (std::vector<std::string>{"floating_licenses.journal", aside}));
    EXPECT_EQ(ReadText(damaged / aside), flipped);
    EXPECT_EQ(Ids(RestoreFrom(damaged)), (std::vector<std::string>{"a", "e"}));
  }

  // Damage in the covered file: the current file's records count too.
  const fs::path covered = Crash();
  fs::remove(covered / "floating_licenses.journal");
  WriteText(covered / "floating_licenses.journal.old", flipped);
  std::string current(kJournalMagic);
  AppendDroppedRecord(Change::kDropped, "a", &current);
  AppendStoredRecord(repository::PackedLease(Lease("f")), &current);
  WriteText(covered / "floating_licenses.journal", current);
  EXPECT_EQ(Ids(RestoreFrom(covered)), std::vector<std::string>{"f"});
  EXPECT_EQ(Ids(RestoreFrom(covered)), std::vector<std::string>{"f"});
}

// The file grows a reservation step at a time, not at each commit: a
// commit larger than a step (records that waited while the disk failed)
// takes as many steps as it needs, and later commits grow the file once
// when they pass the next step. Every record replays, and the journal's
// bytes count the records, not the reserved space.
TEST_F(JournalTest, TheFileGrowsAStepAtATime) {
  const fs::path file = dir_ / "floating_licenses.journal";
  fs::create_directories(file);  // unopenable at first
  Journal journal{PersistenceFiles(dir_)};
  journal.Start();
  table_.WithLock([&](repository::LeaseSlots& s) { s.SetChanges(&journal); });
  auto take = [this](const std::string& id) {
    FloatingLicense l = Lease(id);
    l.Metadata = {{"note", std::string(10000, 'n')}};  // a step holds ~100
    table_.CreateFloatingLicense(l);
  };
  for (int i = 0; i < 120; ++i) take("waited-" + std::to_string(i));
  journal.WaitUntilCommitted();
  ASSERT_FALSE(journal.LastStatus().ok());
  fs::remove_all(file);
  take("first-written");
  journal.WaitUntilCommitted();
  ASSERT_TRUE(journal.LastStatus().ok());
  EXPECT_EQ(fs::file_size(file), 2 * kJournalReserveStep);

  std::set<uintmax_t> sizes;
  for (int i = 0; i < 110; ++i) {
    take("one-by-one-" + std::to_string(i));
    journal.WaitUntilCommitted();
    sizes.insert(fs::file_size(file));
  }
  EXPECT_EQ(sizes, (std::set<uintmax_t>{2 * kJournalReserveStep,
                                        3 * kJournalReserveStep}));
  const ScanResult scan = ScanFile(file);
  EXPECT_EQ(scan.end, ScanEnd::kClean);
  EXPECT_EQ(scan.records, 231u);
  EXPECT_GT(scan.good_bytes, 2 * kJournalReserveStep);  // crossed a step
  EXPECT_EQ(metrics::Server().JournalBytes.Value(),
            static_cast<int64_t>(scan.good_bytes));
  EXPECT_EQ(ById(RestoreFrom(Crash())), ById(table_.GetFloatingLicenses()));
  table_.WithLock([](repository::LeaseSlots& s) { s.SetChanges(nullptr); });
}

// A file left by an earlier run or an earlier open: new records go right
// after its last valid record, whether reserved zeros follow it or a torn
// record in front of zeros (a crash in the middle of a commit), which is
// zeroed first: the new records are shorter than what is left of it. A
// replay then reads every record, old and new, and the file has not grown:
// the new records went into the reserved space.
TEST_F(JournalTest, ReopeningAppendsAfterTheLastValidRecord) {
  const fs::path file = dir_ / "floating_licenses.journal";
  Open();
  table_.CreateFloatingLicense(Lease("a"));
  Commit(table_.CreateFloatingLicense(Lease("b")));
  FloatingLicense c = Lease("c");
  c.Metadata = {{"note", std::string(5000, 'n')}};
  Commit(table_.CreateFloatingLicense(c));
  store_->Stop();
  store_.reset();
  const std::string written = ReadText(file);
  const ScanResult scan = ScanJournal(written, [](const JournalRecord&) {});
  ASSERT_EQ(scan.end, ScanEnd::kClean);
  ASSERT_EQ(scan.records, 3u);
  ASSERT_EQ(written.size(), kJournalReserveStep);
  std::string torn = written;
  std::fill_n(torn.begin() + scan.good_bytes - 100, 100, '\0');
  struct Case {
    const char* name;
    const std::string& file;
    std::vector<std::string> kept;
    std::optional<uint64_t> known_end;  // as the restore hands it over
  };
  const Case cases[] = {
      {"reserved", written, {"a", "b", "c"}, std::nullopt},
      {"torn", torn, {"a", "b"}, std::nullopt},
      {"known end", written, {"a", "b", "c"}, scan.good_bytes},
  };
  for (const Case& t : cases) {
    const fs::path dir = root_ / t.name;
    fs::create_directories(dir);
    WriteText(dir / "floating_licenses.journal", t.file);
    repository::LeaseTable table;
    Journal journal{PersistenceFiles(dir)};
    journal.Start(t.known_end);
    table.WithLock([&](repository::LeaseSlots& s) { s.SetChanges(&journal); });
    for (const char* id : {"new-1", "new-2"}) {
      table.CreateFloatingLicense(Lease(id));
      journal.WaitUntilCommitted();
    }
    journal.Stop();
    table.WithLock([](repository::LeaseSlots& s) { s.SetChanges(nullptr); });
    EXPECT_EQ(ScanFile(dir / "floating_licenses.journal").end, ScanEnd::kClean)
        << t.name;
    EXPECT_EQ(fs::file_size(dir / "floating_licenses.journal"),
              kJournalReserveStep)
        << t.name;
    std::vector<std::string> all = t.kept;
    all.insert(all.end(), {"new-1", "new-2"});
    EXPECT_EQ(Ids(RestoreFrom(dir)), all) << t.name;
  }
}

// With the journal off nothing is appended; journal files left from a run
// with it on are replayed once, saved, and removed.
TEST_F(JournalTest, JournalOffReplaysLeftoverFilesOnce) {
  Open();
  Commit(table_.CreateFloatingLicense(Lease("a")));
  store_->Stop();
  const fs::path crashed = Crash();
  repository::LeaseTable table;
  {
    LeaseStore store(table, crashed, false);
    store.RestoreFloatingLicenses();
    EXPECT_EQ(Ids(table.GetFloatingLicenses()), std::vector<std::string>{"a"});
    EXPECT_EQ(Files(crashed),
              std::vector<std::string>{"floating_licenses.json"});
    EXPECT_EQ(table.CreateFloatingLicense(Lease("b")), 0u);
  }
  EXPECT_EQ(Files(crashed), std::vector<std::string>{"floating_licenses.json"});
}

// Many threads change the table at once: every change is answered once its
// record is on disk, and the files restore the final table.
TEST_F(JournalTest, ConcurrentChangesAreAllDurable) {
  LeaseStore& store = Open();
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        repository::ChangeNumber change =
            table_.CreateFloatingLicense(Lease(id));
        if (i % 3 == 0) {
          const repository::DropResult dropped =
              table_.DeleteFloatingLicense(id);
          ASSERT_TRUE(dropped);
          change = dropped.Change;
        }
        if (i == 50) store.SaveFloatingLicenses(true);
        std::atomic<bool> done{false};
        store.WhenDurable(change, [&done] { done = true; });
        while (!done) std::this_thread::yield();
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 400);
  EXPECT_EQ(ById(RestoreFrom(Crash())), ById(table_.GetFloatingLicenses()));
}

}  // namespace
}  // namespace corvane::persistence::journal_test
