// The usage database through SQLite's C interface: a statement at a time,
// every value bound, never spliced into the SQL.
#include "services/usage/usage_db.h"

#include <sqlite3.h>

#include <set>
#include <system_error>
#include <utility>

#include "common/path_text.h"
#include "platform/file_io.h"
#include "platform/private_files.h"
#include "services/logger/logger.h"
#include "services/persistence/restore.h"

namespace corvane::usage {
namespace {

namespace fs = std::filesystem;

// The step is part of the usage key because one instant can start a minute, an hour and a day
// bucket at once. The two primary keys are also the conflict targets of the upserts in AddMinutes
// and AddClientDays, whose INSERTs name no columns: the column order here must match their
// parameters. The events table stands in its first form, so a new file gains the later columns
// through AddMissingColumns as well. It keeps its rowid, which the events query sorts by.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS usage (
  step INTEGER NOT NULL, at INTEGER NOT NULL, pool TEXT NOT NULL,
  peak INTEGER NOT NULL, takes INTEGER NOT NULL, renews INTEGER NOT NULL,
  drops INTEGER NOT NULL, lapses INTEGER NOT NULL, denials INTEGER NOT NULL,
  PRIMARY KEY (step, at, pool)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS events (
  at INTEGER NOT NULL, type TEXT NOT NULL, id TEXT NOT NULL,
  pool TEXT NOT NULL, ip TEXT NOT NULL, hostname TEXT NOT NULL,
  offline INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS events_at ON events (at);
CREATE TABLE IF NOT EXISTS client_days (
  day INTEGER NOT NULL, pool TEXT NOT NULL, user_hash TEXT NOT NULL,
  hostname TEXT NOT NULL, seat_seconds INTEGER NOT NULL,
  takes INTEGER NOT NULL, denials INTEGER NOT NULL,
  longest_hold INTEGER NOT NULL, peak_seats INTEGER NOT NULL,
  first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL,
  PRIMARY KEY (day, pool, user_hash, hostname)) WITHOUT ROWID;
)";

// Event columns added after the first release, in order: a database
// written before them gains them when it opens, so it keeps working.
struct AddedColumn {
  const char* name;
  const char* definition;
};
// SQLite adds a NOT NULL column only with a default that is not null. Rows written earlier then
// read that default, so an old lease event counts as one seat.
constexpr AddedColumn kAddedEventColumns[] = {
    {"user_hash", "TEXT NOT NULL DEFAULT ''"},
    {"seats", "INTEGER NOT NULL DEFAULT 1"},
    {"held_seconds", "INTEGER NOT NULL DEFAULT 0"},
};

// The events query, around its last two columns (reason and group).
constexpr const char* kSelectEvents = R"(
SELECT at, type, id, pool, ip, hostname, offline, user_hash, seats,
  held_seconds, )";
// Parameters are matched by number, not by place, and a filter left unbound is NULL, which lets
// every row through. The rowid settles the order of events in the same second, the later insert
// first, so that pages cut by LIMIT and OFFSET have a definite order. instr() counts from 1 and
// answers 0 when the text is absent.
constexpr const char* kEventsWhere = R"( FROM events
WHERE at >= ?1 AND at <= ?2 AND (?3 IS NULL OR type = ?3)
  AND (?4 IS NULL OR pool = ?4)
  AND (?6 IS NULL OR instr(lower(hostname), lower(?6)) > 0)
ORDER BY at DESC, rowid DESC LIMIT ?5 OFFSET ?7)";

// When SQLite cannot even allocate a connection it hands back a null handle, which has no message
// to ask for.
std::string Message(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

// A prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves a null statement. Callers test ok() before they bind or step, and take
  // the reason from Failed().
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Parameters count from 1, while the result columns read by Int and Text count from 0.
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not live
    // until Step. The length is passed because a view need not end in a zero byte.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return sqlite3_step(stmt_); }
  // A statement that has been stepped takes new values only after sqlite3_reset. Reset alone would
  // keep the old bindings; clearing them turns a parameter the next round leaves out into NULL
  // instead of the previous row's value.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int i) { return sqlite3_column_int64(stmt_, i); }
  std::string Text(int i) {
    // The text is fetched before its length, because fetching may convert the value and so change
    // its byte count. A NULL column reads as an empty string.
    const auto* text =
        reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return text ? std::string(
                      text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
                : std::string();
  }
  // The message belongs to the connection, not to this statement, so it must be read before
  // another call on the connection replaces it.
  Error Failed() const { return Error{Message(db_)}; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Adds the event columns an older database lacks. Names and definitions
// are constants of this file, never outside input.
int AddMissingColumns(sqlite3* db, char** error) {
  std::set<std::string> present;
  {
    // Result column 1 of table_info is the column's name. The enclosing block ends the statement
    // before any ALTER TABLE runs.
    Statement info(db, "PRAGMA table_info(events)");
    if (!info.ok()) return sqlite3_errcode(db);
    while (info.Step() == SQLITE_ROW) present.insert(info.Text(1));
  }
  for (const AddedColumn& c : kAddedEventColumns) {
    if (present.count(c.name) != 0) continue;
    // SQL parameters can stand for values only, not for column names or types, so this statement
    // has to be put together as text.
    const std::string sql = std::string("ALTER TABLE events ADD COLUMN ") +
                            c.name + " " + c.definition;
    // Each ALTER commits by itself. If the second fails, the first column stays, and the next open
    // finds it present and carries on from there.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, error);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Opens and checks one file; null with `why` when it is not a usable
// database, and `damaged` when it is not one or fails its check (rather
// than, say, being busy or on a failing disk).
sqlite3* OpenChecked(const fs::path& file, std::string* why, bool* damaged) {
  sqlite3* db = nullptr;
  const std::string name = path_text::PathToUtf8(file);
  // SQLite takes the file name as UTF-8 on every platform. NOMUTEX leaves out the connection's own
  // locking, so only one thread may use it at a time. Opening hardly reads the file: one that is
  // no database usually passes here and fails at the first statement below.
  int rc = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  auto fail = [&](std::string text) {
    *why = std::move(text);
    // The low byte is the primary result code, so extended forms of SQLITE_CORRUPT match too. It
    // has to be read while the handle is still open. `damaged` is only ever raised here, never
    // cleared.
    const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
    *damaged = *damaged || code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    sqlite3_close(db);
    return nullptr;
  };
  if (rc != SQLITE_OK) return fail(Message(db));
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  // WAL: the writer's minute transactions never block a reader; FULL: a
  // committed minute survives a power cut.
  rc = sqlite3_exec(db,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                    "PRAGMA foreign_keys=OFF;",
                    nullptr, nullptr, &error);
  if (rc == SQLITE_OK) {
    Statement check(db, "PRAGMA quick_check");
    if (!check.ok()) return fail(Message(db));
    rc = check.Step();
    if (rc != SQLITE_ROW) return fail(Message(db));
    // A check that finds faults still steps normally and returns them as rows, so no error code
    // tells of the damage and the flag must be set by hand.
    if (check.Text(0) != "ok") {
      *damaged = true;
      return fail("it fails its check");
    }
    // The step left SQLITE_ROW in `rc`, which the tests below would take for a failure.
    rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &error);
  }
  // Has to follow the schema, which makes the events table when the file is new.
  if (rc == SQLITE_OK) rc = AddMissingColumns(db, &error);
  if (rc != SQLITE_OK) {
    // SQLite allocated this message, so it is copied before it is freed. sqlite3_free accepts
    // null.
    std::string text = error ? error : Message(db);
    sqlite3_free(error);
    return fail(text);
  }
  return db;
}

}  // namespace

Result<std::unique_ptr<UsageDb>> UsageDb::Open(const fs::path& file,
                                               int64_t now) {
  // Made first with the service account's mode; SQLite gives its WAL and
  // shared-memory files the mode of the database file.
  if (auto made = platform::OpenForUpdate(file, platform::kPrivateFileMode)) {
    platform::CloseFile(*made);
  } else {
    return Error{made.error().message};
  }
  std::string why;
  bool damaged = false;
  sqlite3* db = OpenChecked(file, &why, &damaged);
  // A busy or unreadable file may be sound, so it is left in place and the caller gets the error.
  // Only damage leads to a new database.
  if (db == nullptr && !damaged) return Error{why};
  if (db == nullptr) {
    auto aside = persistence::MoveAside(file, now);
    if (!aside) {
      return Error{why + "; moving it aside failed: " + aside.error().message};
    }
    // SQLite finds these two files by adding the suffixes to the database's path, so leftovers of
    // the damaged file would be paired with the new one. A missing file is no error for remove.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::error_code ec;
      fs::path extra = file;
      extra += suffix;
      fs::remove(extra, ec);
    }
    logger::LogWarning("The usage database", path_text::PathToUtf8(file), why,
                       "- a new one was started; the file was moved to",
                       path_text::PathToUtf8(*aside));
    if (auto made = platform::OpenForUpdate(file, platform::kPrivateFileMode)) {
      platform::CloseFile(*made);
    }
    db = OpenChecked(file, &why, &damaged);
    if (db == nullptr) return Error{why};
  }
  // The constructor is private, out of reach of std::make_unique. From here the UsageDb owns the
  // connection and closes it in its destructor.
  return std::unique_ptr<UsageDb>(new UsageDb(db));
}

UsageDb::UsageDb(sqlite3* db) : db_(db) {
  // An earlier run may have added the columns, so the flag comes from the file itself. It decides
  // which INSERT AddEvents prepares and which columns Events selects.
  Statement columns(db_,
                    "SELECT 1 FROM pragma_table_info('events') "
                    "WHERE name = 'reason'");
  reasons_ = columns.ok() && columns.Step() == SQLITE_ROW;
}

Status<> UsageDb::AddReasonColumns() {
  // SQLite refuses to add a column that exists, so a second call must stop here.
  if (reasons_) return OkStatus();
  Status<> added = Exec(
      "ALTER TABLE events ADD COLUMN reason TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE events ADD COLUMN grp TEXT NOT NULL DEFAULT ''");
  reasons_ = added.ok();
  return added;
}

UsageDb::~UsageDb() { sqlite3_close(db_); }

// Runs the statements of `sql` in order and stops at the first that fails; rows they return are
// dropped.
Status<> UsageDb::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) {
    return OkStatus();
  }
  std::string text = error ? error : Message(db_);
  sqlite3_free(error);
  return Error{text};
}

Status<> UsageDb::AddMinutes(const std::vector<UsageRow>& minutes) {
  if (minutes.empty()) return OkStatus();
  // IMMEDIATE takes the write lock at once, so a database held by another writer fails here,
  // before anything is written.
  if (Status<> s = Exec("BEGIN IMMEDIATE"); !s.ok()) return s;
  // In the update part a bare column name is the stored row and `excluded` the new one. Two
  // minutes of one hour with peaks 3 and 5 and takes 1 and 2 leave an hour row of peak 5 and takes
  // 3. Because counts are summed, passing the same rows twice counts them twice.
  Statement add(db_, R"(
INSERT INTO usage VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT (step, at, pool) DO UPDATE SET
  peak = max(peak, excluded.peak), takes = takes + excluded.takes,
  renews = renews + excluded.renews, drops = drops + excluded.drops,
  lapses = lapses + excluded.lapses, denials = denials + excluded.denials)");
  Status<> result = OkStatus();
  if (!add.ok()) result = add.Failed();
  for (const UsageRow& m : minutes) {
    for (int64_t step : {kMinute, kHour, kDay}) {
      // After a failure, or when the prepare failed, nothing more is bound or stepped; the
      // remaining rounds fall through to End, which rolls back.
      if (!result.ok()) break;
      // Buckets start at whole steps of Unix time: days are UTC days.
      int64_t at = m.At - ((m.At % step) + step) % step;
      // Adding `step` before the second remainder rounds down for times before 1970 too: with a
      // step of 60, 90 goes to 60 and -30 to -60.
      add.Bind(1, step);
      add.Bind(2, at);
      add.Bind(3, m.Pool);
      add.Bind(4, m.Counts.Peak);
      add.Bind(5, m.Counts.Takes);
      add.Bind(6, m.Counts.Renews);
      add.Bind(7, m.Counts.Drops);
      add.Bind(8, m.Counts.Lapses);
      add.Bind(9, m.Counts.Denials);
      // The error is taken before Reset and the rollback, whose own calls could replace the
      // connection's message.
      if (add.Step() != SQLITE_DONE) result = add.Failed();
      add.Reset();
    }
  }
  return End(std::move(result));
}

Status<> UsageDb::End(Status<> written) {
  if (!written.ok()) {
    (void)Exec("ROLLBACK");  // the first failure is the one to report
    return written;
  }
  return Exec("COMMIT");
}

Status<> UsageDb::AddEvents(const std::vector<Event>& events) {
  if (events.empty()) return OkStatus();
  // One event with a reason is enough to need the columns. They are added before BEGIN because a
  // rollback would undo the ALTER while reasons_ stayed true, and later inserts would then name
  // columns the table lacks.
  for (const Event& e : events) {
    if (e.Reason.empty()) continue;
    if (Status<> s = AddReasonColumns(); !s.ok()) return s;
    break;
  }
  if (Status<> s = Exec("BEGIN IMMEDIATE"); !s.ok()) return s;
  // The statement is chosen after the loop above, which may just have turned reasons_ on.
  Statement add(db_, reasons_ ? R"(
INSERT INTO events (at, type, id, pool, ip, hostname, offline, user_hash,
  seats, held_seconds, reason, grp)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12))"
                              : R"(
INSERT INTO events (at, type, id, pool, ip, hostname, offline, user_hash,
  seats, held_seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))");
  Status<> result = OkStatus();
  if (!add.ok()) result = add.Failed();
  for (const Event& e : events) {
    if (!result.ok()) break;
    add.Bind(1, e.At);
    add.Bind(2, e.Type);
    add.Bind(3, e.Id);
    add.Bind(4, e.Pool);
    add.Bind(5, e.Ip);
    add.Bind(6, e.Hostname);
    add.Bind(7, int64_t{e.Offline});
    add.Bind(8, e.UserHash);
    add.Bind(9, e.Seats);
    add.Bind(10, e.HeldSeconds);
    // The shorter INSERT has no parameters 11 and 12.
    if (reasons_) {
      add.Bind(11, e.Reason);
      add.Bind(12, e.Group);
    }
    if (add.Step() != SQLITE_DONE) result = add.Failed();
    add.Reset();
  }
  return End(std::move(result));
}

Status<> UsageDb::AddClientDays(const std::vector<ClientDay>& days) {
  if (days.empty()) return OkStatus();
  if (Status<> s = Exec("BEGIN IMMEDIATE"); !s.ok()) return s;
  // The key is day, pool, user and host, so a client seen again the same day widens its row:
  // seconds, takes and denials add up, the longest hold and peak keep the higher value, and the
  // first and last times spread outwards. Seen from 100 to 200 and then from 150 to 300, it reads
  // 100 to 300.
  Statement add(db_, R"(
INSERT INTO client_days VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT (day, pool, user_hash, hostname) DO UPDATE SET
  seat_seconds = seat_seconds + excluded.seat_seconds,
  takes = takes + excluded.takes, denials = denials + excluded.denials,
  longest_hold = max(longest_hold, excluded.longest_hold),
  peak_seats = max(peak_seats, excluded.peak_seats),
  first_seen = min(first_seen, excluded.first_seen),
  last_seen = max(last_seen, excluded.last_seen))");
  Status<> result = OkStatus();
  if (!add.ok()) result = add.Failed();
  for (const ClientDay& d : days) {
    if (!result.ok()) break;
    add.Bind(1, d.Day);
    add.Bind(2, d.Pool);
    add.Bind(3, d.UserHash);
    add.Bind(4, d.Hostname);
    // The order follows the table's columns, since the loop below binds these seven to parameters
    // 5 to 11 by position.
    const int64_t counts[] = {d.SeatSeconds, d.Takes,     d.Denials,
                              d.LongestHold, d.PeakSeats, d.FirstSeen,
                              d.LastSeen};
    for (int i = 0; i < 7; ++i) add.Bind(5 + i, counts[i]);
    if (add.Step() != SQLITE_DONE) result = add.Failed();
    add.Reset();
  }
  return End(std::move(result));
}

Result<std::vector<ClientDay>> UsageDb::ClientDays(
    int64_t from, int64_t to, const std::optional<std::string>& pool) {
  Statement q(db_, R"(
SELECT day, pool, user_hash, hostname, seat_seconds, takes, denials,
  longest_hold, peak_seats, first_seen, last_seen FROM client_days
WHERE day >= ?1 AND day <= ?2 AND (?3 IS NULL OR pool = ?3)
ORDER BY day, pool, user_hash, hostname)");
  if (!q.ok()) return q.Failed();
  q.Bind(1, from);
  q.Bind(2, to);
  // Left unbound, ?3 is NULL and the query takes every pool.
  if (pool) q.Bind(3, *pool);
  std::vector<ClientDay> days;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    days.push_back({q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Int(4),
                    q.Int(5), q.Int(6), q.Int(7), q.Int(8), q.Int(9),
                    q.Int(10)});
  }
  // The loop also ends on an error, and rows read until then are dropped rather than passed off as
  // the full answer.
  if (rc != SQLITE_DONE) return q.Failed();
  return days;
}

// No transaction spans the deletes, so when one fails those before it stay done. Calling again is
// harmless, as it only removes what is still too old.
Status<> UsageDb::Prune(int64_t now, const Retention& keep) {
  Statement rows(db_, "DELETE FROM usage WHERE step = ?1 AND at < ?2");
  if (!rows.ok()) return rows.Failed();
  const std::pair<int64_t, int64_t> kept[] = {
      {kMinute, keep.MinuteDays}, {kHour, keep.HourDays}, {kDay, keep.DayDays}};
  for (const auto& [step, days] : kept) {
    rows.Bind(1, step);
    // With 14 days kept, the limit is `now` less 1,209,600 seconds; a bucket starting exactly
    // there stays, as the comparison is strict.
    rows.Bind(2, now - days * kDay);
    if (rows.Step() != SQLITE_DONE) return rows.Failed();
    rows.Reset();
  }
  Statement days(db_, "DELETE FROM client_days WHERE day < ?1");
  if (!days.ok()) return days.Failed();
  // Client days have no setting of their own and live as long as the day buckets.
  days.Bind(1, now - keep.DayDays * kDay);
  if (days.Step() != SQLITE_DONE) return days.Failed();
  Statement events(db_, "DELETE FROM events WHERE at < ?1");
  if (!events.ok()) return events.Failed();
  events.Bind(1, now - keep.EventDays * kDay);
  if (events.Step() != SQLITE_DONE) return events.Failed();
  return OkStatus();
}

Result<std::vector<UsageRow>> UsageDb::Usage(
    int64_t step, int64_t from, int64_t to,
    const std::optional<std::string>& pool) {
  Statement q(db_, R"(
SELECT at, pool, peak, takes, renews, drops, lapses, denials FROM usage
WHERE step = ?1 AND at >= ?2 AND at <= ?3 AND (?4 IS NULL OR pool = ?4)
ORDER BY at, pool)");
  if (!q.ok()) return q.Failed();
  q.Bind(1, step);
  q.Bind(2, from);
  q.Bind(3, to);
  if (pool) q.Bind(4, *pool);
  std::vector<UsageRow> rows;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    // The values fill UsageRow and Counts by position, so the SELECT list, the fields of Counts
    // and these indexes must change together.
    rows.push_back(
        {q.Int(0),
         q.Text(1),
         {q.Int(2), q.Int(3), q.Int(4), q.Int(5), q.Int(6), q.Int(7)}});
  }
  if (rc != SQLITE_DONE) return q.Failed();
  return rows;
}

Result<std::vector<Event>> UsageDb::Events(
    int64_t from, int64_t to, const std::optional<std::string>& type,
    const std::optional<std::string>& pool, int64_t limit,
    const std::optional<std::string>& host, int64_t offset) {
  // The host part is a bound value: instr() finds it as text, never as a
  // pattern. Without the reason columns the reason and group read empty.
  const std::string sql = std::string(kSelectEvents) +
                          (reasons_ ? "reason, grp" : "'', ''") + kEventsWhere;
  Statement q(db_, sql.c_str());
  if (!q.ok()) return q.Failed();
  q.Bind(1, from);
  q.Bind(2, to);
  if (type) q.Bind(3, *type);
  if (pool) q.Bind(4, *pool);
  // SQLite reads a negative LIMIT as no limit at all.
  q.Bind(5, limit);
  if (host) q.Bind(6, *host);
  q.Bind(7, offset);
  std::vector<Event> events;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    // Both forms of the query give twelve columns, the two empty literals standing in for reason
    // and group, so indexes 10 and 11 always exist. The order is that of Event's fields.
    events.push_back({q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4),
                      q.Text(5), q.Int(6) != 0, q.Text(7), q.Int(8), q.Int(9),
                      q.Text(10), q.Text(11)});
  }
  if (rc != SQLITE_DONE) return q.Failed();
  return events;
}

}  // namespace corvane::usage
