// SQLite as the build links it (Debian's library on Linux, the static mingw
// build under Wine): a transaction's row reads back from memory and from a
// file in WAL mode, and the library may be used from more than one thread.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

// A namespace of its own: unity builds put test files side by side.
namespace corvane::sqlite_link_test {
namespace {

namespace fs = std::filesystem;

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

Db Open(const std::string& name) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db owned(db);
  EXPECT_EQ(rc, SQLITE_OK) << name << ": " << sqlite3_errmsg(db);
  return owned;
}

// Runs the statements; on failure the message names the fault.
std::string Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) {
    return "";
  }
  std::string message = error ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  return message.empty() ? "failed" : message;
}

// The first row of a query, its columns joined by '|'; "" when no row.
std::string FirstRow(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("prepare: ") + sqlite3_errmsg(db);
  }
  std::string row;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      if (i > 0) row += '|';
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
  }
  sqlite3_finalize(stmt);
  return row;
}

// Creates the table and inserts one row with bound values, in a transaction.
void WriteRow(sqlite3* db) {
  ASSERT_EQ(Exec(db, "BEGIN IMMEDIATE"), "");
  ASSERT_EQ(Exec(db,
                 "CREATE TABLE usage (at INTEGER NOT NULL, pool TEXT NOT NULL,"
                 " peak INTEGER NOT NULL, PRIMARY KEY (at, pool))"),
            "");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO usage VALUES (?, ?, ?)", -1,
                               &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_int64(stmt, 1, 1797487200);
  sqlite3_bind_text(stmt, 2, "default", -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 3, 7);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  ASSERT_EQ(Exec(db, "COMMIT"), "");
}

constexpr char kRow[] = "1797487200|default|7";
constexpr char kQuery[] = "SELECT at, pool, peak FROM usage";

TEST(SqliteLinkTest, BuiltForUseFromSeveralThreads) {
  EXPECT_NE(sqlite3_threadsafe(), 0);
}

TEST(SqliteLinkTest, TransactionInMemory) {
  Db db = Open(":memory:");
  ASSERT_TRUE(db);
  WriteRow(db.get());
  EXPECT_EQ(FirstRow(db.get(), kQuery), kRow);
}

TEST(SqliteLinkTest, TransactionInWalFileReadsBackAfterReopening) {
  // Unique per run, so builds testing side by side do not meet.
  fs::path dir = fs::temp_directory_path() /
                 ("corvane_sqlite_" + std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file = (dir / "usage.db").string();
  {
    Db db = Open(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(FirstRow(db.get(), "PRAGMA journal_mode=WAL"), "wal");
    WriteRow(db.get());
    // The commit went to the log, beside its shared-memory index.
    EXPECT_TRUE(fs::exists(file + "-wal"));
    EXPECT_TRUE(fs::exists(file + "-shm"));
  }
  {
    Db db = Open(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(FirstRow(db.get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(FirstRow(db.get(), kQuery), kRow);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace corvane::sqlite_link_test
