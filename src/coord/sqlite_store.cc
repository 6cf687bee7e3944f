/*
 * Implements the Store interface on one SQLite connection. Open prepares the connection and
 * creates the tables, Load reads the meta, nodes and spent_authkeys tables into a StoredState, and
 * Apply writes one Change inside a single transaction that is rolled back if any step fails. The
 * four list fields of a node are stored as JSON arrays of strings through EncodeList and
 * DecodeList. Each query runs through a Statement, which finalizes its prepared statement when it
 * goes out of scope. The connection is opened with SQLITE_OPEN_NOMUTEX, so a store must not be
 * used from two threads at the same time.
 */
#include "coord/sqlite_store.h"

#include <sqlite3.h>

#include <array>
#include <boost/json/value.hpp>
#include <cstring>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace qmr::coord {
namespace {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// IF NOT EXISTS lets Open run this text on every open. Because node_key and idx are UNIQUE, an
// INSERT OR REPLACE in Apply whose key or idx matches a row with another id deletes that other
// row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY,
  node_key BLOB NOT NULL UNIQUE,
  idx INTEGER NOT NULL UNIQUE,
  name TEXT NOT NULL,
  user TEXT NOT NULL,
  ipv4 TEXT NOT NULL,
  ipv6 TEXT NOT NULL,
  role TEXT NOT NULL,
  routes TEXT NOT NULL,
  tags TEXT NOT NULL,
  endpoints TEXT NOT NULL,
  disco_endpoints TEXT NOT NULL,
  hostname TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  prev_token_hash TEXT NOT NULL,
  token_issued INTEGER NOT NULL,
  last_seen_ns INTEGER NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS spent_authkeys (
  key_hash TEXT PRIMARY KEY,
  node_key BLOB NOT NULL
);
)sql";

// Statement owns one prepared statement.
class Statement {
 public:
  // A failed prepare leaves stmt_ null; finalizing null does nothing, and callers check ok()
  // before binding or stepping.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the result of EncodeList
  // can be bound directly. Passing the size explicitly keeps embedded NUL bytes.
  void Text(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
  void Blob(int i, const types::Key& k) { sqlite3_bind_blob(stmt_, i, k.bytes().data(), 32, SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  std::string ColText(int i) const {
    const auto* p = sqlite3_column_text(stmt_, i);
    // A NULL column yields an empty string. The length comes from sqlite3_column_bytes, read after
    // sqlite3_column_text.
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  // Any length other than 32, including 0 for NULL, is rejected before the fixed 32-byte memcpy.
  bool ColKey(int i, types::Key* out) const {
    if (sqlite3_column_bytes(stmt_, i) != 32) return false;
    std::array<uint8_t, 32> b;
    std::memcpy(b.data(), sqlite3_column_blob(stmt_, i), 32);
    *out = types::Key(b);
    return true;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Encodes the list as a JSON array of strings, e.g. {"a","b"} becomes ["a","b"]; an empty list
// becomes [].
std::string EncodeList(const std::vector<std::string>& list) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
  return w.Take();
}

// Only a JSON array whose elements are all strings is accepted; any other shape fails the whole
// Load.
Result<std::vector<std::string>> DecodeList(const std::string& text) {
  auto v = base::json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail("stored list is not an array");
  std::vector<std::string> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return Fail("stored list holds a non-string");
    out.emplace_back(item.get_string());
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still allocate a handle; its message is used when it exists, otherwise the
    // text for the result code. sqlite3_close then releases the handle.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail("open database " + base::Quote(path) + ": " + msg);
  }
  // From here the store owns db, so every early return closes it through the destructor.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  // Makes lock conflicts wait up to 5000 ms before failing with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // WAL mode is set first, then full sync, then the schema. sqlite3_exec runs every statement in
  // kSchema.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    if (auto s = store->Exec(pragma); !s) return Fail(base::Error::Wrap("open database " + base::Quote(path), s.error()));
  }
  return store;
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

base::Error SqliteStore::DbError(std::string_view what) const {
  // Reads the connection's latest error, so it must be called before another SQLite call replaces
  // that error.
  return base::Error(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Status SqliteStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // err is allocated by SQLite and must be freed with sqlite3_free; a null err falls back to the
    // connection's message.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Fail(msg);
  }
  return Ok();
}

Result<StoredState> SqliteStore::Load() {
  StoredState st;
  {
    Statement q(db_, "SELECT name, value FROM meta");
    if (!q.ok()) return Fail(DbError("load meta"));
    while (sqlite3_step(q.get()) == SQLITE_ROW) {
      std::string name = q.ColText(0), value = q.ColText(1);
      unsigned long long n = 0;
      if (name == "version" || name == "next_index") {
        // version may reach 2^64-1, while next_index is limited to 0xffffffff, so the cast to
        // uint32_t below loses nothing. Meta rows with other names are ignored.
        if (!base::ParseUint(value, name == "version" ? ~0ULL : 0xffffffffULL, &n)) {
          return Fail("load meta: bad " + name + " " + base::Quote(value));
        }
        if (name == "version") st.version = n;
        else st.next_index = static_cast<uint32_t>(n);
      } else if (name == "ula_prefix") {
        st.ula_prefix = value;
      }
    }
  }
  {
    Statement q(db_,
                "SELECT id, node_key, idx, name, user, ipv4, ipv6, role, routes, tags, endpoints, disco_endpoints, "
                "hostname, token_hash, prev_token_hash, token_issued, last_seen_ns, created FROM nodes ORDER BY idx");
    if (!q.ok()) return Fail(DbError("load nodes"));
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      NodeRecord n;
      n.id = q.ColText(0);
      if (!q.ColKey(1, &n.key)) return Fail("load nodes: bad key of node " + base::Quote(n.id));
      n.index = static_cast<uint32_t>(q.ColInt(2));
      n.name = q.ColText(3);
      n.user = q.ColText(4);
      n.ipv4 = q.ColText(5);
      n.ipv6 = q.ColText(6);
      n.role = q.ColText(7);
      // Columns 8 to 11 match this array's order and the SELECT's order; changing one without the
      // others would load lists into the wrong fields.
      std::vector<std::string>* lists[] = {&n.routes, &n.tags, &n.endpoints, &n.disco_endpoints};
      for (int i = 0; i < 4; ++i) {
        auto l = DecodeList(q.ColText(8 + i));
        if (!l) return Fail(base::Error::Wrap("load nodes: node " + base::Quote(n.id), l.error()));
        *lists[i] = std::move(*l);
      }
      n.hostname = q.ColText(12);
      n.token_hash = q.ColText(13);
      n.prev_token_hash = q.ColText(14);
      n.token_issued = q.ColInt(15);
      n.last_seen_ns = q.ColInt(16);
      n.created = q.ColInt(17);
      st.nodes.push_back(std::move(n));
    }
    // The loop also stops on an error, and this check tells an error apart from the normal end.
    if (rc != SQLITE_DONE) return Fail(DbError("load nodes"));
  }
  {
    Statement q(db_, "SELECT key_hash, node_key FROM spent_authkeys");
    if (!q.ok()) return Fail(DbError("load spent auth keys"));
    while (sqlite3_step(q.get()) == SQLITE_ROW) {
      types::Key k;
      if (!q.ColKey(1, &k)) return Fail("load spent auth keys: bad node key");
      st.spent_authkeys[q.ColText(0)] = k;
    }
  }
  return st;
}

Status SqliteStore::Apply(const Change& change) {
  // IMMEDIATE takes the write lock at the start, so a lock conflict fails here, before any row is
  // written.
  if (auto s = Exec("BEGIN IMMEDIATE"); !s) return base::Wrapf("begin", s.error());
  auto fail = [&](std::string_view what) {
    // The error is captured before ROLLBACK, which would otherwise replace the connection's
    // message.
    auto err = DbError(what);
    (void)Exec("ROLLBACK");
    return Fail(err);
  };
  auto put_meta = [&](const char* name, const std::string& value) -> bool {
    // An upsert: a new name is inserted, and an existing name has its value replaced with ?2.
    Statement q(db_, "INSERT INTO meta(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = ?2");
    if (!q.ok()) return false;
    q.Text(1, name);
    q.Text(2, value);
    return sqlite3_step(q.get()) == SQLITE_DONE;
  };
  // Only fields present in the Change are written. A version of 0 is still stored, as "0".
  if (change.version && !put_meta("version", std::to_string(*change.version))) return fail("store version");
  if (change.next_index && !put_meta("next_index", std::to_string(*change.next_index))) return fail("store next index");
  if (change.ula_prefix && !put_meta("ula_prefix", *change.ula_prefix)) return fail("store address prefix");
  for (const auto& n : change.nodes) {
    Statement q(db_,
                "INSERT OR REPLACE INTO nodes(id, node_key, idx, name, user, ipv4, ipv6, role, routes, tags, endpoints, "
                "disco_endpoints, hostname, token_hash, prev_token_hash, token_issued, last_seen_ns, created) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    if (!q.ok()) return fail("store node");
    q.Text(1, n.id);
    q.Blob(2, n.key);
    // The uint32_t index widens to int64_t without loss.
    q.Int(3, n.index);
    q.Text(4, n.name);
    q.Text(5, n.user);
    q.Text(6, n.ipv4);
    q.Text(7, n.ipv6);
    q.Text(8, n.role);
    q.Text(9, EncodeList(n.routes));
    q.Text(10, EncodeList(n.tags));
    q.Text(11, EncodeList(n.endpoints));
    q.Text(12, EncodeList(n.disco_endpoints));
    q.Text(13, n.hostname);
    q.Text(14, n.token_hash);
    q.Text(15, n.prev_token_hash);
    q.Int(16, n.token_issued);
    q.Int(17, n.last_seen_ns);
    q.Int(18, n.created);
    if (sqlite3_step(q.get()) != SQLITE_DONE) return fail("store node");
  }
  for (const auto& [hash, key] : change.spent_authkeys) {
    Statement q(db_, "INSERT OR REPLACE INTO spent_authkeys(key_hash, node_key) VALUES(?1, ?2)");
    if (!q.ok()) return fail("store spent auth key");
    q.Text(1, hash);
    q.Blob(2, key);
    if (sqlite3_step(q.get()) != SQLITE_DONE) return fail("store spent auth key");
  }
  // A failed COMMIT is followed by ROLLBACK, so none of the Change is kept.
  if (auto s = Exec("COMMIT"); !s) {
    (void)Exec("ROLLBACK");
    return base::Wrapf("commit", s.error());
  }
  return Ok();
}

}  // namespace qmr::coord
