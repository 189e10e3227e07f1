#include "mailbox/Database.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <utility>

#include "mailbox/Fd.h"

namespace mailbox {
namespace {

constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS domains(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  webmaster TEXT NOT NULL DEFAULT '',
  relay_to TEXT NOT NULL DEFAULT '',
  copy_to TEXT NOT NULL DEFAULT '',
  is_default INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS mailboxes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  password TEXT NOT NULL DEFAULT '',
  aliases TEXT NOT NULL DEFAULT '',
  quota INTEGER NOT NULL DEFAULT 0,
  last_from_ip INTEGER NOT NULL DEFAULT 0,
  last_from_time INTEGER NOT NULL DEFAULT 0,
  next_message INTEGER NOT NULL DEFAULT 1,
  size INTEGER NOT NULL DEFAULT 0,
  messages INTEGER NOT NULL DEFAULT 0,
  UNIQUE(domain_id, name));
CREATE TABLE IF NOT EXISTS message_numbers(next INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS foreign_messages(
  mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  number INTEGER NOT NULL,
  PRIMARY KEY(mailbox_id, name));
CREATE TABLE IF NOT EXISTS folders(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  uid_next INTEGER NOT NULL DEFAULT 1,
  recent_uid INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  messages INTEGER NOT NULL DEFAULT 0,
  UNIQUE(mailbox_id, name));
CREATE TABLE IF NOT EXISTS subscriptions(
  mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  PRIMARY KEY(mailbox_id, name));
CREATE TABLE IF NOT EXISTS folder_validity(last INTEGER NOT NULL);
)";

// A folder's UID validity: one counter for the whole store, so that a
// folder made again (after its removal, or its mailbox's) never has the
// value of one before. It starts at the time of day, so that a store made
// anew does not repeat the values of a lost one.
constexpr const char* kStartFolderValidity =
    "INSERT INTO folder_validity(last) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM folder_validity)";

// Message numbers (POP3's unique ids) come from one counter for the whole
// store, so that a mailbox deleted and made again never repeats an id a
// client has seen. A store made before starts above every number it used.
constexpr const char* kStartMessageNumbers =
    "INSERT INTO message_numbers(next) SELECT (SELECT COALESCE(MAX(next_message), 1) FROM mailboxes) "
    "WHERE NOT EXISTS (SELECT 1 FROM message_numbers)";

// Stores made before a mailbox's size and message count were kept get the
// columns; the store computes their values when it opens.
constexpr const char* kAddSizeColumn =
    "ALTER TABLE mailboxes ADD COLUMN size INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddMessagesColumn =
    "ALTER TABLE mailboxes ADD COLUMN messages INTEGER NOT NULL DEFAULT 0";

[[noreturn]] void Fail(sqlite3* db, const char* what) {
  throw DatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Database::Database(const std::string& path) {
  // SQLite gives its -wal and -shm files the mode of the database file.
  if (!maildir::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)).Valid()) {
    throw DatabaseError("cannot create " + path);
  }
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError("cannot open " + path + ": " + message);
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA foreign_keys=ON");
    CreateTables();
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Database::~Database() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

sqlite3_stmt* Database::TakeStatement(const std::string& sql) {
  auto cached = statements_.find(sql);
  if (cached != statements_.end() && cached->second) return std::exchange(cached->second, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    Fail(db_, "prepare");
  }
  return stmt;
}

void Database::ReturnStatement(const std::string& sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  sqlite3_stmt*& slot = statements_[sql];
  if (slot)
    sqlite3_finalize(stmt);
  else
    slot = stmt;
}

Database::RelaxedCommits::RelaxedCommits(Database& db) : db_(db) {
  Statement(db_, "PRAGMA synchronous=NORMAL").Run();
}

Database::RelaxedCommits::~RelaxedCommits() {
  try {
    Statement(db_, "PRAGMA synchronous=FULL").Run();
  } catch (const DatabaseError&) {
    // Cannot fail outside a transaction; nothing to do if it did.
  }
}

void Database::CreateTables() {
  Transaction transaction(*this);
  Exec(kSchema);
  if (!HasColumn("mailboxes", "size")) Exec(kAddSizeColumn);
  if (!HasColumn("mailboxes", "messages")) Exec(kAddMessagesColumn);
  Exec(kStartMessageNumbers);
  Exec(kStartFolderValidity);
  transaction.Commit();
}

bool Database::HasColumn(const char* table, const char* column) {
  Statement info(*this, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (info.Step()) {
    if (info.Text(1) == column) return true;
  }
  return false;
}

void Database::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw DatabaseError(message);
  }
}

int64_t Database::DataVersion() {
  Statement statement(*this, "PRAGMA data_version");
  return statement.Step() ? statement.Int(0) : -1;
}

Statement::Statement(Database& db, const char* sql)
    : database_(db), db_(db.Handle()), sql_(sql), stmt_(db.TakeStatement(sql)) {}

Statement::~Statement() { database_.ReturnStatement(sql_, stmt_); }

Statement& Statement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail(db_, "bind");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(db_, "bind");
  }
  return *this;
}

bool Statement::Step() {
  const int result = sqlite3_step(stmt_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  Fail(db_, "step");
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string();
}

Transaction::Transaction(Database& db) : db_(db) { Statement(db_, "BEGIN IMMEDIATE").Run(); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    Statement(db_, "ROLLBACK").Run();
  } catch (const DatabaseError&) {
    // Nothing left to undo: the failed statement already ended the transaction.
  }
}

void Transaction::Commit() {
  Statement(db_, "COMMIT").Run();
  done_ = true;
}

}  // namespace mailbox
