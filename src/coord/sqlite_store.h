// SqliteStore keeps the server's state in one SQLite database file. The database runs in
// WAL mode with full synchronisation, so a committed change survives a crash of the
// process or the machine, and a torn write leaves the previous state.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "coord/store.h"

struct sqlite3;

namespace qmr::coord {

class SqliteStore final : public Store {
 public:
  // Open opens or creates the database at `path` and its tables.
  static base::Result<std::unique_ptr<SqliteStore>> Open(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  base::Result<StoredState> Load() override;
  base::Status Apply(const Change& change) override;

 private:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  base::Status Exec(const char* sql);
  base::Error DbError(std::string_view what) const;
  sqlite3* db_;
};

}  // namespace qmr::coord
