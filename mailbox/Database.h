// A thin owner of the store's SQLite connection. Errors are thrown as
// DatabaseError and turned into error 100 at the library's edge.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace mailbox {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database {
 public:
  // Opens (creating, mode 0600) the database, in WAL mode with every commit
  // flushed to disk, and creates the tables.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Exec(const char* sql);
  // Changes when another connection commits; reading it touches no file data.
  int64_t DataVersion();
  sqlite3* Handle() const { return db_; }

  // While it lives, commits are atomic but not flushed to disk at once (a
  // crash may undo the last ones); for bookkeeping that the store can
  // rebuild. Made and ended outside a transaction.
  class RelaxedCommits {
   public:
    explicit RelaxedCommits(Database& db);
    ~RelaxedCommits();
    RelaxedCommits(const RelaxedCommits&) = delete;
    RelaxedCommits& operator=(const RelaxedCommits&) = delete;

   private:
    Database& db_;
  };

 private:
  friend class Statement;
  // Prepared statements are kept by their text and reused: preparing one
  // costs more than running most of the store's statements. A statement in
  // use is not in the map; a second use of the same text at once prepares
  // its own.
  sqlite3_stmt* TakeStatement(const std::string& sql);
  void ReturnStatement(const std::string& sql, sqlite3_stmt* stmt);

  void CreateTables();
  bool HasColumn(const char* table, const char* column);
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view value);
  // True while a row is available.
  bool Step();
  void Run() {
    while (Step()) {
    }
  }
  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  Database& database_;
  sqlite3* db_;
  std::string sql_;  // a copy: the text may be a temporary
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE, so the write lock is held from the start; rolled back
// unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace mailbox
