// Save throttle, trailing and forced saves, restore order and filtering,
// the snapshot streamed in pieces, and what happens to files that cannot be
// used or written.
#include "services/persistence/lease_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/testing.h"
#include "services/metrics/server_metrics.h"
#include "services/persistence/saved_form.h"

namespace corvane::persistence {
namespace {

namespace fs = std::filesystem;
// Start of the fake clock that the fixture sets before each test. Times are offsets from it: a
// test moves the clock, then calls WaitUntilIdle, which wakes the worker so that it reads the new
// time, and looks at the file afterwards. The worker itself sleeps in real seconds, so moving the
// clock alone would not start a due save promptly. The literal names and times in the checks are
// tied to this value: 1700000200 is kT + 200, and the time in the names of files moved aside is kT
// itself.
constexpr int64_t kT = 1700000000;  // 2023-11-14 22:13:20 UTC

// By default an online, valid lease with a minute left at kT. CreatedAt and UpdatedAt are fixed
// too, so two calls with the same arguments give equal leases, which the restore test relies on
// when it compares a restored lease with a fresh one.
FloatingLicense Lease(std::string id, bool offline = false,
                      int64_t expires_at = kT + 60, bool valid = true) {
  FloatingLicense l;
  l.Id = id;
  l.Fingerprint = "fp-" + id;
  l.Offline = offline;
  l.CreatedAt = kT - 10;
  l.UpdatedAt = kT - 10;
  l.ExpiresAt = expires_at;
  l.IsValid = valid;
  return l;
}

// Binary mode, so that comparisons are byte for byte on every platform. A file that cannot be
// opened reads as an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// store reads it. An existing file is overwritten.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the order of the leases, so comparing the result checks the order as well as the members.
std::vector<std::string> Ids(const std::vector<FloatingLicense>& leases) {
  std::vector<std::string> ids;
  for (const auto& l : leases) ids.push_back(l.Id);
  return ids;
}

class LeaseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::SetForTesting(kT);
    // Unique per run, so builds testing side by side do not meet.
    dir_ = fs::temp_directory_path() /
           ("corvane_persist_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "floating_licenses.json";
  }
  // A store is a local of the test body, so its destructor has already joined the worker when this
  // runs: no save can still read the clock or write into the directory being removed.
  void TearDown() override {
    clock::ResetForTesting();
    fs::remove_all(dir_);
  }
  // Ids of the leases in the saved file; empty when there is no file.
  std::vector<std::string> SavedIds() {
    if (!fs::exists(file_)) return {};
    // A list that does not decode fails the test here and then counts as empty, so the caller's
    // own checks still run.
    auto leases = DecodeFloatingLicenses(ReadText(file_));
    EXPECT_TRUE(leases.ok());
    return leases.ok() ? Ids(*leases) : std::vector<std::string>{};
  }
  // Everything in the directory but the saved list: files moved aside, and also a temp file that a
  // save left behind. Sorted, because a directory is listed in no particular order.
  std::vector<std::string> AsideFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "floating_licenses.json") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path file_;
  repository::LeaseTable table_;
};

TEST_F(LeaseStoreTest, ThrottleOpensAfterMoreThanSixtySeconds) {
  struct Case {
    int64_t later;
    bool writes;
  };
  for (Case c : {Case{60, false}, Case{61, true}}) {
    // Each case starts over: the clock goes back from the last case's time, and the old list is
    // removed so that it cannot pass for this case's first save. The new store brings a throttle
    // that has seen no save.
    clock::SetForTesting(kT);
    fs::remove(file_);
    repository::LeaseTable table;
    LeaseStore store(table, file_);
    table.CreateFloatingLicense(Lease("a"));
    store.SaveFloatingLicenses(false);  // first save: the last one was at 0
    // The call above marks the save as queued before it returns, and the worker marks itself as
    // writing under the same lock that clears the mark. This wait therefore cannot slip through
    // between the two and see an old file.
    store.WaitUntilIdle();
    EXPECT_EQ(SavedIds(), std::vector<std::string>{"a"});

    clock::SetForTesting(kT + c.later);
    table.CreateFloatingLicense(Lease("b", false, kT + 120));
    store.SaveFloatingLicenses(false);
    store.WaitUntilIdle();
    // After 60 seconds the second save is only pending, due at kT + 61, and the wait returns
    // without it. After 61 both leases are written: "a" expired at kT + 60 but is still within its
    // grace period.
    EXPECT_EQ(SavedIds().size(), c.writes ? 2u : 1u) << "after " << c.later;
  }
}

TEST_F(LeaseStoreTest, SkippedSaveRunsOnceWhenTheMinuteEnds) {
  LeaseStore store(table_, file_);
  table_.CreateFloatingLicense(Lease("a"));
  store.SaveFloatingLicenses(false);
  store.WaitUntilIdle();

  // A renew inside the window is written by the trailing save, with its
  // new times, at the first second the throttle allows.
  clock::SetForTesting(kT + 10);
  FloatingLicense renewed = Lease("a", false, kT + 200);
  table_.UpdateFloatingLicense(renewed);
  // Both calls fall into the closed window that began at kT, and they share one trailing save, due
  // at kT + 61.
  store.SaveFloatingLicenses(false);
  store.SaveFloatingLicenses(false);
  store.WaitUntilIdle();
  clock::SetForTesting(kT + 60);
  store.WaitUntilIdle();
  EXPECT_EQ(ReadText(file_).find("\"ExpiresAt\":1700000200"),
            std::string::npos);

  clock::SetForTesting(kT + 61);
  store.WaitUntilIdle();
  EXPECT_NE(ReadText(file_).find("\"ExpiresAt\":1700000200"),
            std::string::npos);

  // Only one trailing save, and it counts for the throttle.
  fs::remove(file_);
  clock::SetForTesting(kT + 100);
  store.WaitUntilIdle();
  EXPECT_FALSE(fs::exists(file_));
  clock::SetForTesting(kT + 121);
  store.SaveFloatingLicenses(false);
  store.WaitUntilIdle();
  EXPECT_FALSE(fs::exists(file_)) << "the trailing save was at kT + 61";
  clock::SetForTesting(kT + 122);
  store.WaitUntilIdle();
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_TRUE(store.LastSaveStatus().ok());
}

TEST_F(LeaseStoreTest, ForcedSaveWritesAtOnceEvenRightAfterAThrottledOne) {
  LeaseStore store(table_, file_);
  table_.CreateFloatingLicense(Lease("a"));
  store.SaveFloatingLicenses(false);
  store.WaitUntilIdle();

  // One second after the worker's save, a throttled call would have to wait until kT + 61.
  clock::SetForTesting(kT + 1);
  table_.CreateFloatingLicense(Lease("b"));
  store.SaveFloatingLicenses(true);  // returns once written: no waiting
  EXPECT_EQ(SavedIds(), (std::vector<std::string>{"a", "b"}));

  // The forced save counts for the throttle too.
  clock::SetForTesting(kT + 2);
  table_.DeleteFloatingLicense("a");
  store.SaveFloatingLicenses(false);
  store.WaitUntilIdle();
  // The deletion is not in the file yet: counted from the forced save at kT + 1, the next one may
  // run at kT + 62.
  EXPECT_EQ(SavedIds(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LeaseStoreTest, SavesOnlyLiveLeasesAndAnEmptyTableAsEmptyList) {
  LeaseStore store(table_, file_);
  store.SaveFloatingLicenses(true);
  EXPECT_EQ(ReadText(file_), "[]");
  table_.CreateFloatingLicense(Lease("live"));
  // 16 seconds past its expiry, this lease is beyond the grace period, while the next one has time
  // left but is no longer valid. Each is left out for one reason alone.
  table_.CreateFloatingLicense(Lease("lapsed", false, kT - 16));
  table_.CreateFloatingLicense(Lease("dropped", false, kT + 60, false));
  store.SaveFloatingLicenses(true);
  EXPECT_EQ(SavedIds(), std::vector<std::string>{"live"});
}

// Two filters act here: reading the list drops invalid leases, and the restore then drops those no
// longer live at the clock's time. The two "on-" leases around the grace period pin its edge:
// expired for exactly the grace period is still live, one second longer is not.
TEST_F(LeaseStoreTest, RestoresLiveLeasesOfflineFirstInSavedOrder) {
  const int64_t grace = models::GracePeriod();
  WriteText(file_, EncodeFloatingLicenses({
                       Lease("on1"),
                       Lease("off1", true),
                       Lease("on-lapsed", false, kT - grace - 1),
                       Lease("on-last-second", false, kT - grace),
                       Lease("off-invalid", true, kT + 60, false),
                       Lease("off2", true),
                   }));
  LeaseStore store(table_, file_);
  EXPECT_FALSE(store.Restored());
  store.RestoreFloatingLicenses();
  EXPECT_TRUE(store.Restored());
  EXPECT_EQ(
      Ids(table_.GetFloatingLicenses()),
      (std::vector<std::string>{"off1", "off2", "on1", "on-last-second"}));
  ASSERT_TRUE(table_.GetFloatingLicense("off1").has_value());
  EXPECT_EQ(*table_.GetFloatingLicense("off1"), Lease("off1", true));
  EXPECT_TRUE(AsideFiles().empty());

  store.RestoreFloatingLicenses();  // once only: no duplicates
  EXPECT_EQ(table_.GetFloatingLicensesCount(), 4);
}

TEST_F(LeaseStoreTest, NothingToRestoreIsNotAnError) {
  // The case without a file has to come first, since the later cases leave theirs in the
  // directory.
  for (const char* text : {"", "null", "[]"}) {
    repository::LeaseTable table;
    if (*text) WriteText(file_, text);  // "": no file at all
    LeaseStore store(table, file_);
    store.RestoreFloatingLicenses();
    EXPECT_TRUE(store.Restored());
    EXPECT_EQ(table.GetFloatingLicensesCount(), 0);
    EXPECT_TRUE(AsideFiles().empty()) << text;
  }
}

TEST_F(LeaseStoreTest, UndecodableFileIsMovedAsideAndServingStartsEmpty) {
  // One text is no JSON at all; the other is well formed but has a number where IsValid needs a
  // boolean. Neither gets through the fast path or the general reader.
  for (const char* text : {"not json", R"([{"Id":"a","IsValid":1}])"}) {
    // Without a fresh directory, the second case would find the first one's "-2" file and its own
    // would be named "-3".
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteText(file_, text);
    // An earlier file moved aside in the same second is kept too.
    WriteText(dir_ / "floating_licenses.json.2023-11-14T22-13-20Z", "old");
    repository::LeaseTable table;
    LeaseStore store(table, file_);
    store.RestoreFloatingLicenses();
    EXPECT_TRUE(store.Restored());
    EXPECT_EQ(table.GetFloatingLicensesCount(), 0);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(AsideFiles(),
              (std::vector<std::string>{
                  "floating_licenses.json.2023-11-14T22-13-20Z",
                  "floating_licenses.json.2023-11-14T22-13-20Z-2"}));
    EXPECT_EQ(ReadText(dir_ / "floating_licenses.json.2023-11-14T22-13-20Z-2"),
              text);
  }
}

TEST_F(LeaseStoreTest, SavedPathThatIsNotAFileIsMovedAsideThenSaved) {
  // A directory stands where the list belongs. Restoring renames it like an unusable file, which
  // frees the name for the save below.
  fs::create_directories(file_);
  LeaseStore store(table_, file_);
  store.RestoreFloatingLicenses();
  EXPECT_EQ(AsideFiles(), std::vector<std::string>{
                              "floating_licenses.json.2023-11-14T22-13-20Z"});
  table_.CreateFloatingLicense(Lease("a"));
  store.SaveFloatingLicenses(true);
  EXPECT_TRUE(store.LastSaveStatus().ok());
  EXPECT_EQ(SavedIds(), std::vector<std::string>{"a"});
}

TEST_F(LeaseStoreTest, FailedSaveIsReportedAndServingGoesOn) {
  WriteText(dir_ / "plain_file", "x");
  const fs::path cases[] = {
      dir_ / "plain_file" / "floating_licenses.json",  // directory is a file
      dir_ / "missing" / "floating_licenses.json",
  };
  for (const fs::path& path : cases) {
    clock::SetForTesting(kT);
    repository::LeaseTable table;
    LeaseStore store(table, path);
    // Neither path can hold a list, which counts as nothing to restore, so the first failure comes
    // from the save.
    store.RestoreFloatingLicenses();
    table.CreateFloatingLicense(Lease("a"));
    store.SaveFloatingLicenses(false);
    store.WaitUntilIdle();
    ASSERT_FALSE(store.LastSaveStatus().ok()) << path;
    // The message shows that the save stopped at opening its temp file, which StreamSnapshot does
    // before it encodes any lease.
    EXPECT_NE(store.LastSaveStatus().error().message.find("open temp file"),
              std::string::npos)
        << store.LastSaveStatus().error().message;

    // The failure counted for the throttle; the forced save still tries.
    clock::SetForTesting(kT + 30);
    // Held back until kT + 61, so the worker does not try again here; the forced call below does
    // not ask the throttle.
    store.SaveFloatingLicenses(false);
    store.WaitUntilIdle();
    store.SaveFloatingLicenses(true);
    EXPECT_FALSE(store.LastSaveStatus().ok());
    EXPECT_EQ(table.GetFloatingLicensesCount(), 1);
  }
}

// Saves from many request threads and forced saves at once: the file always
// holds one whole snapshot and the last forced save holds the final table.
TEST_F(LeaseStoreTest, ConcurrentSavesLeaveTheLatestSnapshot) {
  clock::ResetForTesting();  // real time, so the throttle opens now and then
  LeaseStore store(table_, file_);
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        table_.CreateFloatingLicense(
            Lease(std::to_string(t) + "-" + std::to_string(i), false,
                  clock::Now() + 600));
        store.SaveFloatingLicenses(i == 100);  // one forced save each
      }
    });
  }
  for (auto& r : requests) r.join();
  // All 800 leases are in the table by now, so this snapshot holds them all. The worker may still
  // have a save under way that writes after this one; it takes its snapshot only once it holds
  // save_mu_, so it too sees the final table. The wait below lets it finish before the file is
  // read.
  store.SaveFloatingLicenses(true);
  store.WaitUntilIdle();
  EXPECT_EQ(SavedIds(), Ids(table_.GetFloatingLicenses()));
  EXPECT_EQ(SavedIds().size(), 800u);
}

TEST_F(LeaseStoreTest, ChunkedSnapshotMatchesTheLockedList) {
  // Leases 0, 4 and 8 are lapsed and 0, 3, 6 and 9 offline, so chunks begin and end next to slots
  // that are skipped. Of the chunk sizes, 3 leaves a last chunk of one slot and 10 takes the table
  // exactly.
  for (int i = 0; i < 10; ++i) {
    table_.CreateFloatingLicense(Lease("l" + std::to_string(i), i % 3 == 0,
                                       i % 4 == 0 ? kT - 100 : kT + 60));
  }
  const std::string whole =
      EncodeFloatingLicenses(table_.GetFloatingLicenses());
  for (size_t chunk :
       {size_t{0}, size_t{1}, size_t{3}, size_t{10}, kSnapshotChunkSlots}) {
    EXPECT_EQ(EncodeLiveLeases(table_, chunk), whole) << chunk;
  }
}

// The pieces of a streamed snapshot, and what happened in which order.
struct Streamed {
  std::vector<std::string> pieces;
  std::vector<std::string> events;  // "fixed", "piece"
  Status<> status;
};

// Runs StreamLiveLeases with a sink that records what it gets and refuses piece number
// `fail_at_piece`, counted from 0; the default never refuses. The "fixed" event stands where
// LeaseStore has the journal start a new file, so its place and count in `events` matter to the
// journal as well.
Streamed Stream(repository::LeaseTable& table, size_t chunk_slots,
                size_t piece_bytes, size_t fail_at_piece = SIZE_MAX) {
  Streamed out;
  out.status = StreamLiveLeases(
      table,
      [&out, fail_at_piece](std::string_view piece) -> Status<> {
        // Recorded before the refusal, so a refused piece counts in `events` but not in `pieces`.
        out.events.push_back("piece");
        if (out.pieces.size() == fail_at_piece) return Error{"disk full"};
        out.pieces.emplace_back(piece);
        return {};
      },
      chunk_slots, [&out] { out.events.push_back("fixed"); }, piece_bytes);
  return out;
}

TEST_F(LeaseStoreTest, StreamedSnapshotIsTheWholeTextInPieces) {
  // Two bytes, far below the piece size: what is left at the end is handed on whatever its length.
  EXPECT_EQ(Stream(table_, kSnapshotChunkSlots, 100).pieces,
            std::vector<std::string>{"[]"});
  for (int i = 0; i < 10; ++i) {
    table_.CreateFloatingLicense(Lease("l" + std::to_string(i), i % 3 == 0,
                                       i % 4 == 0 ? kT - 100 : kT + 60));
  }
  const std::string whole = EncodeLiveLeases(table_);
  ASSERT_EQ(whole, EncodeFloatingLicenses(table_.GetFloatingLicenses()));
  // The size one short of the whole is the length of everything before the closing bracket, so the
  // limit is reached exactly as the last lease is added.
  for (size_t piece_bytes : {size_t{1}, size_t{200}, size_t{700},
                             whole.size() - 1, kSnapshotTextChunkBytes}) {
    for (size_t chunk_slots : {size_t{1}, size_t{3}, kSnapshotChunkSlots}) {
      const Streamed s = Stream(table_, chunk_slots, piece_bytes);
      ASSERT_TRUE(s.status.ok());
      std::string joined;
      for (size_t i = 0; i < s.pieces.size(); ++i) {
        // A piece is handed on once it has reached the limit; only the last may be shorter.
        if (i + 1 < s.pieces.size()) {
          EXPECT_GE(s.pieces[i].size(), piece_bytes) << i;
        }
        joined += s.pieces[i];
      }
      EXPECT_EQ(joined, whole) << piece_bytes << " " << chunk_slots;
      // The moment is fixed before any text is handed on.
      EXPECT_EQ(s.events.front(), "fixed");
      EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "fixed"), 1);
    }
  }
  // One per live lease, then the closing bracket.
  EXPECT_EQ(Stream(table_, 3, 1).pieces.size(), 8u);
  EXPECT_EQ(Stream(table_, 3, kSnapshotTextChunkBytes).pieces.size(), 1u);
}

TEST_F(LeaseStoreTest, StreamStopsAtTheFirstFailureOfItsSink) {
  for (int i = 0; i < 10; ++i)
    table_.CreateFloatingLicense(Lease("l" + std::to_string(i)));
  // With a limit of one byte, ten live leases give pieces 0 to 9 and the bracket is piece 10, so
  // the sink fails at the first piece, in the middle and at the very last.
  for (size_t fail_at : {size_t{0}, size_t{4}, size_t{10}}) {
    const Streamed s = Stream(table_, 3, 1, fail_at);
    ASSERT_FALSE(s.status.ok()) << fail_at;
    EXPECT_EQ(s.status.error().message, "disk full");
    EXPECT_EQ(s.pieces.size(), fail_at);
    // Nothing is handed on after the failure.
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "piece"),
              static_cast<std::ptrdiff_t>(fail_at) + 1);
  }
}

// Leases enough for a saved list of several pieces.
void FillPastPieces(repository::LeaseTable& table, size_t pieces) {
  // The size of a list with one short id, brackets included. The leases made below have longer
  // ids, in Id and in Fingerprint, and so take more than this each. Since n times this size
  // already exceeds the wanted pieces, the text is certain to be longer than that.
  const size_t each = EncodeFloatingLicenses({Lease("x")}).size();
  const size_t n = pieces * kSnapshotTextChunkBytes / each + 1;
  for (size_t i = 0; i < n; ++i) {
    table.CreateFloatingLicense(Lease("lease-" + std::to_string(i)));
  }
}

TEST_F(LeaseStoreTest, SaveOfManyPiecesIsTheWholeTextByteForByte) {
  FillPastPieces(table_, 3);
  LeaseStore store(table_, file_);
  store.SaveFloatingLicenses(true);
  ASSERT_TRUE(store.LastSaveStatus().ok());
  const std::string saved = ReadText(file_);
  EXPECT_GT(saved.size(), 3 * kSnapshotTextChunkBytes);
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message instead of both long
  // texts.
  EXPECT_TRUE(saved == EncodeFloatingLicenses(table_.GetFloatingLicenses()))
      << "the saved list differs from the whole text";
  EXPECT_TRUE(AsideFiles().empty());
}

// A write that fails part of the way through (a full disk) fails the save
// as any other failure: the old list stays, the temp file goes, the
// failure is counted and reported, and the next save that can write does.
TEST_F(LeaseStoreTest, WriteFailingMidSaveKeepsTheOldList) {
  LeaseStore store(table_, file_);
  table_.CreateFloatingLicense(Lease("old"));
  store.SaveFloatingLicenses(true);
  const std::string old_text = ReadText(file_);
  FillPastPieces(table_, 3);
  // The counter belongs to the whole process and other tests add to it, so only its growth is
  // checked.
  const uint64_t failures = metrics::Server().SaveFailures.Value();
  {
    // The list is now longer than three pieces, so a limit of two lets the save begin and then
    // fail on the way. The limit ends with this block, before the last save.
    const platform::testing::FileSizeLimit limit(2 * kSnapshotTextChunkBytes);
    if (!limit.Active()) GTEST_SKIP() << "no file-size limit here";
    store.SaveFloatingLicenses(true);
  }
  ASSERT_FALSE(store.LastSaveStatus().ok());
  EXPECT_NE(store.LastSaveStatus().error().message.find("write temp file"),
            std::string::npos)
      << store.LastSaveStatus().error().message;
  EXPECT_EQ(metrics::Server().SaveFailures.Value(), failures + 1);
  // The pieces go to a temp file that replaces the list only on Commit, which is not reached when
  // a write fails.
  EXPECT_EQ(ReadText(file_), old_text);
  EXPECT_TRUE(AsideFiles().empty());

  store.SaveFloatingLicenses(true);
  EXPECT_TRUE(store.LastSaveStatus().ok());
  EXPECT_EQ(SavedIds(), Ids(table_.GetFloatingLicenses()));
}

}  // namespace
}  // namespace corvane::persistence
