// Store engine comparison: the game database's table shapes loaded and read
// on zelk and, side by side, on LMDB (MDB_DUPSORT for the multimap), SQLite
// (WAL, synchronous=FULL, WITHOUT ROWID) and RocksDB (sync=true). Every
// engine is durable and uses one transaction per batch. "load 50k sorted"
// hands every engine each batch's entries already sorted by key per table,
// as the import does: zelk stores them with insert_sorted, the others with
// their plain puts in that order (into fresh stores). Prints seconds per
// workload and the ratio against LMDB, then zelk's open time after a crash
// per GB next to a sequential read of the same file. The crash is measured
// on a store of its own, about 1 GB with the default 800000 records per
// shape (loaded in sorted batches of 100000), which a child process builds
// and leaves without closing.
//
//   store_compare [records] [directory] [crash records]
#include <fcntl.h>
#include <lmdb.h>
#include <sys/wait.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/le.h"
#include "zelk/zelk.h"

namespace {

using Clock = std::chrono::steady_clock;
// The clock is steady, so a change of the system time cannot distort a figure.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The data: u32 -> 200-300-byte record; random u64 -> u32; u32 -> u64
// multimap (4 values per key); text keys of 20-40 bytes -> u32.
struct Data {
  // Index i ties one row together across the three vectors. Sorted batches keep views into these
  // strings, so the vectors must stay unchanged while such a batch is in use.
  std::vector<std::string> records;
  std::vector<uint64_t> hashes;
  std::vector<std::string> names;
  explicit Data(size_t n) {
    // The fixed seed gives each engine, and each run with the same n, identical rows.
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < n; ++i) {
      // rng() % 101 is 0 to 100, hence lengths of 200 to 300.
      std::string r(200 + rng() % 101, ' ');
      for (auto& c : r) c = char('a' + rng() % 26);
      records.push_back(std::move(r));
      hashes.push_back(rng());
      std::string name(20 + rng() % 21, ' ');
      for (auto& c : name) c = char('A' + rng() % 26);
      // The random part holds letters alone, so the appended row number makes names unique. The
      // sorted load relies on this: it drops repeated hashes but does not look for repeated names.
      names.push_back(name + std::to_string(i));
    }
  }
};

// One batch's entries per table, sorted by key (the multimap by key, then
// value); a hash drawn twice keeps its last row.
struct SortedBatch {
  // Records and names are borrowed from Data rather than copied, so the Data object must outlive
  // the batch.
  std::vector<std::pair<uint32_t, zelk::ByteView>> records;
  std::vector<std::pair<uint64_t, uint32_t>> hashes;
  std::vector<std::pair<std::string_view, uint32_t>> names;
  std::vector<std::pair<uint32_t, uint64_t>> multi;
};

// Takes rows b up to, not including, end. main prepares these batches before any clock starts, so
// the sorting is not part of an engine's load time.
SortedBatch sorted_batch(const Data& d, size_t b, size_t end) {
  SortedBatch s;
  for (size_t i = b; i < end; ++i) {
    const auto& r = d.records[i];
    s.records.emplace_back(uint32_t(i), zelk::ByteView(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
    s.hashes.emplace_back(d.hashes[i], uint32_t(i));
    s.names.emplace_back(d.names[i], uint32_t(i));
    // Four neighbouring rows share a key: rows 4 to 7 all go under key 1 and add the values 16 to
    // 31 between them.
    for (uint64_t v = 0; v < 4; ++v) s.multi.emplace_back(uint32_t(i / 4), i * 4 + v);
  }
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto same_key = [](const auto& a, const auto& b) { return a.first == b.first; };
  // The stable sort leaves equal hashes in row order; reversing puts the last row first, where
  // unique keeps it, and the second reversal restores ascending order. Rows (7,0), (3,1), (7,2)
  // sort to (3,1), (7,0), (7,2), reverse to (7,2), (7,0), (3,1), lose (7,0), and end as (3,1),
  // (7,2). This matches plain puts, where a later row overwrites an earlier one.
  std::stable_sort(s.hashes.begin(), s.hashes.end(), by_key);
  std::reverse(s.hashes.begin(), s.hashes.end());
  s.hashes.erase(std::unique(s.hashes.begin(), s.hashes.end(), same_key), s.hashes.end());
  std::reverse(s.hashes.begin(), s.hashes.end());
  std::sort(s.names.begin(), s.names.end(), by_key);
  // Pairs compare by key, then value. The loop above already yields that order, since i / 4 never
  // falls and i * 4 + v rises throughout.
  std::sort(s.multi.begin(), s.multi.end());
  return s;
}

// Most significant byte first, so that RocksDB's bytewise key order is also numeric order. 1
// becomes 00 00 00 01 and 256 becomes 00 00 01 00; with the low byte first, 256 would sort before
// 1.
std::string be32(uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  // The length is given because the bytes may be zero: read as a C string, the encoding of 1 would
  // be empty.
  return std::string(b, 4);
}
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// One engine's operations.
struct Engine {
  std::string name;
  // Stores rows begin up to end in one transaction, in row order, so hashes and names arrive
  // unsorted.
  std::function<void(const Data&, size_t begin, size_t end)> load_batch;
  std::function<void(const SortedBatch&)> load_sorted;
  std::function<size_t(const std::vector<uint32_t>&)> point_reads;  // bytes read
  // Starts at the largest key not above `from`, skips `offset` keys downwards and counts up to 50
  // more; fewer when the table's start comes first.
  std::function<size_t(uint32_t from, size_t offset)> reverse_page;  // keys seen
  // Writes one row to the hashes in a transaction of its own, under the key shifted into the upper
  // 32 bits.
  std::function<void(uint32_t key)> single_commit;
};

// These definitions serve both the timed stores and the crash file, which keeps their table shapes
// the same.
constexpr zelk::TableDefinition<uint32_t, zelk::Bytes> kRecords("records");
constexpr zelk::TableDefinition<uint64_t, uint32_t> kHashes("hashes");
constexpr zelk::TableDefinition<zelk::Text, uint32_t> kNames("names");
constexpr zelk::MultimapTableDefinition<uint32_t, uint64_t> kMulti("multi");

// The operations hold a reference to the caller's pointer, so `db` must stay in place for as long
// as the returned Engine is used. The other engines' builders bind their stores the same way.
Engine zelk_engine(std::unique_ptr<zelk::Database>& db) {
  Engine e{"zelk", {}, {}, {}, {}, {}};
  e.load_batch = [&db](const Data& d, size_t b, size_t end) {
    auto txn = std::move(*db->begin_write());
    {
      auto records = *txn.open_table(kRecords);
      auto hashes = *txn.open_table(kHashes);
      auto names = *txn.open_table(kNames);
      auto multi = *txn.open_multimap_table(kMulti);
      for (size_t i = b; i < end; ++i) {
        const auto& r = d.records[i];
        (void)records.insert(uint32_t(i), zelk::ByteView(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
        (void)hashes.insert(d.hashes[i], uint32_t(i));
        (void)names.insert(d.names[i], uint32_t(i));
        for (uint64_t v = 0; v < 4; ++v) (void)multi.insert(uint32_t(i / 4), i * 4 + v);
      }
    }
    // A failed commit ends the program, so a load that was not stored never yields a figure.
    if (!txn.commit()) std::abort();
  };
  e.load_sorted = [&db](const SortedBatch& s) {
    auto txn = std::move(*db->begin_write());
    {
      auto records = *txn.open_table(kRecords);
      auto hashes = *txn.open_table(kHashes);
      auto names = *txn.open_table(kNames);
      auto multi = *txn.open_multimap_table(kMulti);
      // insert_sorted is handed entries in the order sorted_batch made, with repeated hashes
      // already removed; a failure in any table aborts before the commit.
      if (!records.insert_sorted(s.records) || !hashes.insert_sorted(s.hashes) ||
          !names.insert_sorted(s.names) || !multi.insert_sorted(s.multi))
        std::abort();
    }
    if (!txn.commit()) std::abort();
  };
  e.point_reads = [&db](const std::vector<uint32_t>& keys) {
    // One read transaction serves the whole key list, so its start is spread over all the lookups.
    auto read = std::move(*db->begin_read());
    auto table = *read.open_table(kRecords);
    size_t bytes = 0;
    for (uint32_t k : keys) {
      auto v = table.get(k);
      // Two checks: the outer one for a failed read, the inner one for a key that is not there.
      // Either way the key adds no bytes.
      if (v && *v) bytes += (*v)->bytes().size();
    }
    return bytes;
  };
  e.reverse_page = [&db](uint32_t from, size_t offset) {
    auto read = std::move(*db->begin_read());
    auto table = *read.open_table(kRecords);
    auto range = *table.range(zelk::KeyRange<uint32_t>::up_to(from));
    // Skipping from the upper end leaves next_back to continue downwards from there.
    range.advance_back_by(offset);
    size_t seen = 0;
    for (int i = 0; i < 50; ++i) {
      auto item = range.next_back();
      if (!item || !*item) break;
      ++seen;
    }
    return seen;
  };
  e.single_commit = [&db](uint32_t key) {
    auto txn = std::move(*db->begin_write());
    {
      auto hashes = *txn.open_table(kHashes);
      (void)hashes.insert(uint64_t(key) << 32, key);
    }
    if (!txn.commit()) std::abort();
  };
  return e;
}

// Owns the environment and the four table handles. The destructor closes the environment, so the
// struct is passed by reference: a copy would close it a second time.
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi records, hashes, names, multi;
  explicit Lmdb(const std::string& dir) {
    std::filesystem::create_directories(dir);
    mdb_env_create(&env);
    // The table limit has to be set before the environment is opened, or the named tables below
    // could not be created.
    mdb_env_set_maxdbs(env, 8);
    // 64 GiB is the ceiling the map may grow to, not space used at once; a load beyond it would
    // fail with a full map.
    mdb_env_set_mapsize(env, size_t(64) << 30);
    // Flags of 0 leave LMDB's syncing on, which keeps its commits as durable as those it is
    // compared with.
    if (mdb_env_open(env, dir.c_str(), 0, 0644) != 0) std::abort();
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // Integer keys are compared as native numbers, so they go in without the big-endian encoding
    // RocksDB needs. All keys of such a table must have the same size: 4 bytes here, 8 for the
    // hashes.
    mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &records);
    mdb_dbi_open(txn, "hashes", MDB_CREATE | MDB_INTEGERKEY, &hashes);
    mdb_dbi_open(txn, "names", MDB_CREATE, &names);
    mdb_dbi_open(txn, "multi", MDB_CREATE | MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED | MDB_INTEGERDUP, &multi);
    // The handles become usable by later transactions once this one commits.
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
};

Engine lmdb_engine(Lmdb& l) {
  Engine e{"LMDB", {}, {}, {}, {}, {}};
  e.load_batch = [&l](const Data& d, size_t b, size_t end) {
    MDB_txn* txn;
    mdb_txn_begin(l.env, nullptr, 0, &txn);
    for (size_t i = b; i < end; ++i) {
      uint32_t k = uint32_t(i);
      // An MDB_val merely points at its data. mdb_put copies the bytes into the store, so the
      // locals can be reused on the next turn; the cast is there because the field is not const.
      MDB_val key{4, &k}, val{d.records[i].size(), (void*)d.records[i].data()};
      mdb_put(txn, l.records, &key, &val, 0);
      uint64_t h = d.hashes[i];
      MDB_val hk{8, &h}, hv{4, &k};
      // Without flags a put replaces the old value, so a repeated hash keeps its last row.
      mdb_put(txn, l.hashes, &hk, &hv, 0);
      MDB_val nk{d.names[i].size(), (void*)d.names[i].data()};
      mdb_put(txn, l.names, &nk, &hv, 0);
      uint32_t mk = uint32_t(i / 4);
      for (uint64_t v = 0; v < 4; ++v) {
        uint64_t mv = i * 4 + v;
        MDB_val a{4, &mk}, c{8, &mv};
        // In a table with sorted duplicates, the same call adds a value under the key instead of
        // replacing one.
        mdb_put(txn, l.multi, &a, &c, 0);
      }
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  };
  e.load_sorted = [&l](const SortedBatch& s) {
    MDB_txn* txn;
    mdb_txn_begin(l.env, nullptr, 0, &txn);
    // The pair is taken by value to give a modifiable local whose address MDB_val can hold.
    for (auto [k, v] : s.records) {
      MDB_val key{4, &k}, val{v.size(), (void*)v.data()};
      mdb_put(txn, l.records, &key, &val, 0);
    }
    for (auto [h, k] : s.hashes) {
      MDB_val hk{8, &h}, hv{4, &k};
      mdb_put(txn, l.hashes, &hk, &hv, 0);
    }
    for (auto [n, k] : s.names) {
      MDB_val nk{n.size(), (void*)n.data()}, nv{4, &k};
      mdb_put(txn, l.names, &nk, &nv, 0);
    }
    for (auto [k, v] : s.multi) {
      MDB_val a{4, &k}, c{8, &v};
      mdb_put(txn, l.multi, &a, &c, 0);
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  };
  e.point_reads = [&l](const std::vector<uint32_t>& keys) {
    MDB_txn* txn;
    mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
    size_t bytes = 0;
    for (uint32_t k : keys) {
      MDB_val key{4, &k}, val;
      if (mdb_get(txn, l.records, &key, &val) == 0) bytes += val.mv_size;
    }
    // Nothing was written, so aborting simply ends the read.
    mdb_txn_abort(txn);
    return bytes;
  };
  e.reverse_page = [&l](uint32_t from, size_t offset) {
    MDB_txn* txn;
    mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* cur;
    mdb_cursor_open(txn, l.records, &cur);
    MDB_val key{4, &from}, val;
    // Finds the first key at or above `from`, then corrects it to the last one at or below. With
    // keys 10, 20 and 30: 20 is hit directly; 25 lands on 30 and steps back to 20; 35 finds
    // nothing and takes the last key, 30.
    int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE);
    if (rc != 0) rc = mdb_cursor_get(cur, &key, &val, MDB_LAST);
    else if (*static_cast<uint32_t*>(key.mv_data) > from) rc = mdb_cursor_get(cur, &key, &val, MDB_PREV);
    // rc turns nonzero on stepping past the first key, which ends this loop and keeps the next
    // from starting.
    for (size_t i = 0; i < offset && rc == 0; ++i) rc = mdb_cursor_get(cur, &key, &val, MDB_PREV);
    size_t seen = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) {
      // The cursor already stands on an uncounted key, so it is counted before the step. With
      // unbroken keys from 0, `from` 120 and offset 100 start at 20 and give 21 keys, not 50.
      ++seen;
      rc = mdb_cursor_get(cur, &key, &val, MDB_PREV);
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    return seen;
  };
  e.single_commit = [&l](uint32_t k) {
    MDB_txn* txn;
    mdb_txn_begin(l.env, nullptr, 0, &txn);
    uint64_t h = uint64_t(k) << 32;
    MDB_val hk{8, &h}, hv{4, &k};
    mdb_put(txn, l.hashes, &hk, &hv, 0);
    mdb_txn_commit(txn);
  };
  return e;
}

// Owns the connection and six statements, prepared once so that parsing SQL stays out of the
// timings.
struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt *put_record, *put_hash, *put_name, *put_multi, *get_record, *reverse;
  explicit Sqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // There is no IF NOT EXISTS, so an existing file with these tables aborts the program; the
    // path must be fresh.
    exec("CREATE TABLE records(k INTEGER PRIMARY KEY, v BLOB) WITHOUT ROWID");
    exec("CREATE TABLE hashes(k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID");
    exec("CREATE TABLE names(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
    // The key covers both columns, which lets one k hold many values. Together with INSERT OR
    // IGNORE below, a pair that is already stored changes nothing, as in a multimap.
    exec("CREATE TABLE multi(k INTEGER, v INTEGER, PRIMARY KEY(k, v)) WITHOUT ROWID");
    prepare("INSERT OR REPLACE INTO records VALUES(?, ?)", &put_record);
    prepare("INSERT OR REPLACE INTO hashes VALUES(?, ?)", &put_hash);
    prepare("INSERT OR REPLACE INTO names VALUES(?, ?)", &put_name);
    prepare("INSERT OR IGNORE INTO multi VALUES(?, ?)", &put_multi);
    prepare("SELECT v FROM records WHERE k = ?", &get_record);
    prepare("SELECT k FROM records WHERE k <= ? ORDER BY k DESC LIMIT 50 OFFSET ?", &reverse);
  }
  ~Sqlite() {
    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has some.
    for (auto* s : {put_record, put_hash, put_name, put_multi, get_record, reverse}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void prepare(const char* sql, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db, sql, -1, s, nullptr) != SQLITE_OK) std::abort();
  }
  // The reset makes the statement ready for new bindings; binding to one that has been stepped but
  // not reset fails.
  static void run(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
};

Engine sqlite_engine(Sqlite& s) {
  Engine e{"SQLite", {}, {}, {}, {}, {}};
  e.load_batch = [&s](const Data& d, size_t b, size_t end) {
    // Without an explicit transaction each insert would commit, and sync, by itself.
    s.exec("BEGIN");
    for (size_t i = b; i < end; ++i) {
      sqlite3_bind_int64(s.put_record, 1, int64_t(i));
      // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the string must live
      // until the statement has run. Data holds it far longer.
      sqlite3_bind_blob(s.put_record, 2, d.records[i].data(), int(d.records[i].size()), SQLITE_STATIC);
      Sqlite::run(s.put_record);
      sqlite3_bind_int64(s.put_hash, 1, int64_t(d.hashes[i]));
      sqlite3_bind_int64(s.put_hash, 2, int64_t(i));
      Sqlite::run(s.put_hash);
      sqlite3_bind_text(s.put_name, 1, d.names[i].data(), int(d.names[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(s.put_name, 2, int64_t(i));
      Sqlite::run(s.put_name);
      for (int64_t v = 0; v < 4; ++v) {
        sqlite3_bind_int64(s.put_multi, 1, int64_t(i / 4));
        sqlite3_bind_int64(s.put_multi, 2, int64_t(i * 4) + v);
        Sqlite::run(s.put_multi);
      }
    }
    s.exec("COMMIT");
  };
  e.load_sorted = [&s](const SortedBatch& b) {
    s.exec("BEGIN");
    for (auto [k, v] : b.records) {
      sqlite3_bind_int64(s.put_record, 1, k);
      sqlite3_bind_blob(s.put_record, 2, v.data(), int(v.size()), SQLITE_STATIC);
      Sqlite::run(s.put_record);
    }
    for (auto [h, k] : b.hashes) {
      // SQLite integers are signed, so hashes from 2^63 up become negative. It therefore receives
      // the batch as two ascending runs, the nonnegative ones first, then the negative ones, which
      // sort below them in the table.
      sqlite3_bind_int64(s.put_hash, 1, int64_t(h));
      sqlite3_bind_int64(s.put_hash, 2, k);
      Sqlite::run(s.put_hash);
    }
    for (auto [n, k] : b.names) {
      sqlite3_bind_text(s.put_name, 1, n.data(), int(n.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s.put_name, 2, k);
      Sqlite::run(s.put_name);
    }
    for (auto [k, v] : b.multi) {
      sqlite3_bind_int64(s.put_multi, 1, k);
      sqlite3_bind_int64(s.put_multi, 2, int64_t(v));
      Sqlite::run(s.put_multi);
    }
    s.exec("COMMIT");
  };
  e.point_reads = [&s](const std::vector<uint32_t>& keys) {
    s.exec("BEGIN");
    size_t bytes = 0;
    for (uint32_t k : keys) {
      sqlite3_bind_int64(s.get_record, 1, k);
      // The size has to be taken while the row is current, before the reset below.
      if (sqlite3_step(s.get_record) == SQLITE_ROW) bytes += size_t(sqlite3_column_bytes(s.get_record, 0));
      sqlite3_reset(s.get_record);
    }
    s.exec("COMMIT");
    return bytes;
  };
  e.reverse_page = [&s](uint32_t from, size_t offset) {
    // With unbroken keys, `from` 1000 and offset 100 give the keys 900 down to 851. The OFFSET
    // clause steps over the skipped rows, as the loops of the other engines do.
    sqlite3_bind_int64(s.reverse, 1, from);
    sqlite3_bind_int64(s.reverse, 2, int64_t(offset));
    size_t seen = 0;
    while (sqlite3_step(s.reverse) == SQLITE_ROW) ++seen;
    sqlite3_reset(s.reverse);
    return seen;
  };
  e.single_commit = [&s](uint32_t k) {
    s.exec("BEGIN");
    sqlite3_bind_int64(s.put_hash, 1, int64_t(uint64_t(k) << 32));
    sqlite3_bind_int64(s.put_hash, 2, k);
    Sqlite::run(s.put_hash);
    s.exec("COMMIT");
  };
  return e;
}

struct Rocks {
  std::unique_ptr<rocksdb::DB> db;
  explicit Rocks(const std::string& path) {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw;
    if (!rocksdb::DB::Open(o, path, &raw).ok()) std::abort();
    db.reset(raw);
  }
};

// RocksDB has a single key space here, so a leading letter separates the shapes: r for records, h
// for hashes, n for names, m for the multimap.
Engine rocks_engine(Rocks& r) {
  Engine e{"RocksDB", {}, {}, {}, {}, {}};
  rocksdb::WriteOptions sync;
  sync.sync = true;
  // `sync` is captured by value, since it is a local that is gone once this function returns; the
  // store itself is captured by reference.
  e.load_batch = [&r, sync](const Data& d, size_t b, size_t end) {
    rocksdb::WriteBatch batch;
    for (size_t i = b; i < end; ++i) {
      batch.Put("r" + be32(uint32_t(i)), d.records[i]);
      batch.Put("h" + be64(d.hashes[i]), be32(uint32_t(i)));
      batch.Put("n" + d.names[i], be32(uint32_t(i)));
      // The multimap's value is part of the key and the stored value is empty. Key 1 with value 20
      // becomes m, four bytes for 1 and eight bytes for 20, so the values of one key lie side by
      // side in numeric order.
      for (uint64_t v = 0; v < 4; ++v) batch.Put("m" + be32(uint32_t(i / 4)) + be64(i * 4 + v), "");
    }
    if (!r.db->Write(sync, &batch).ok()) std::abort();
  };
  e.load_sorted = [&r, sync](const SortedBatch& s) {
    rocksdb::WriteBatch batch;
    for (auto [k, v] : s.records)
      batch.Put("r" + be32(k), rocksdb::Slice(reinterpret_cast<const char*>(v.data()), v.size()));
    for (auto [h, k] : s.hashes) batch.Put("h" + be64(h), be32(k));
    for (auto [n, k] : s.names) batch.Put("n" + std::string(n), be32(k));
    for (auto [k, v] : s.multi) batch.Put("m" + be32(k) + be64(v), "");
    if (!r.db->Write(sync, &batch).ok()) std::abort();
  };
  e.point_reads = [&r](const std::vector<uint32_t>& keys) {
    size_t bytes = 0;
    std::string v;
    for (uint32_t k : keys)
      if (r.db->Get(rocksdb::ReadOptions(), "r" + be32(k), &v).ok()) bytes += v.size();
    return bytes;
  };
  e.reverse_page = [&r](uint32_t from, size_t offset) {
    std::unique_ptr<rocksdb::Iterator> it(r.db->NewIterator(rocksdb::ReadOptions()));
    // Lands on the last key at or below the target, so no correction is needed as with LMDB's
    // cursor.
    it->SeekForPrev("r" + be32(from));
    // The prefix test stops at the first record. Keys starting with n sort just below r, so
    // without it the walk would run on into the names and count them.
    for (size_t i = 0; i < offset && it->Valid() && it->key().starts_with("r"); ++i) it->Prev();
    size_t seen = 0;
    for (int i = 0; i < 50 && it->Valid() && it->key().starts_with("r"); ++i, it->Prev()) ++seen;
    return seen;
  };
  e.single_commit = [&r, sync](uint32_t k) {
    (void)r.db->Put(sync, "h" + be64(uint64_t(k) << 32), be32(k));
  };
  return e;
}

// The crash file: `n` records per shape, the same shapes and sizes as Data,
// loaded in batches of 100000 sorted entries by a child process that then
// ends without closing the store (the last commit is durable; the file is
// marked as open for writing). Gives false when the child failed.
bool build_crashed_store(const std::string& path, size_t n) {
  // The child does the building so that it can end abruptly while this process carries on;
  // everything after the parent's branch runs in the child.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as failed too, as does any nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  auto db = zelk::Database::builder().set_cache_size(uint64_t(256) << 20).create(path);
  if (!db) _exit(2);
  std::mt19937_64 rng(3);
  constexpr size_t kBatch = 100000;
  // Rows are generated a batch at a time, so memory holds at most 100000 of them, however large
  // the file becomes.
  for (size_t b = 0; b < n; b += kBatch) {
    size_t end = std::min(n, b + kBatch);
    std::vector<std::string> records, names;
    std::vector<std::pair<uint32_t, zelk::ByteView>> record_entries;
    std::vector<std::pair<uint64_t, uint32_t>> hash_entries;
    std::vector<std::pair<std::string_view, uint32_t>> name_entries;
    std::vector<std::pair<uint32_t, uint64_t>> multi_entries;
    records.reserve(end - b);
    names.reserve(end - b);
    for (size_t i = b; i < end; ++i) {
      std::string r(200 + rng() % 101, ' ');
      for (auto& c : r) c = char('a' + rng() % 26);
      records.push_back(std::move(r));
      hash_entries.emplace_back(rng(), uint32_t(i));
      std::string name(20 + rng() % 21, ' ');
      for (auto& c : name) c = char('A' + rng() % 26);
      names.push_back(name + std::to_string(i));
      for (uint64_t v = 0; v < 4; ++v) multi_entries.emplace_back(uint32_t(i / 4), i * 4 + v);
    }
    // Views are taken in a second pass, once both vectors are complete, so that no later push_back
    // can move the strings they point at.
    for (size_t i = b; i < end; ++i) {
      const auto& r = records[i - b];
      record_entries.emplace_back(uint32_t(i), zelk::ByteView(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
      name_entries.emplace_back(names[i - b], uint32_t(i));
    }
    // Records and multimap entries were generated in key order; hashes and names are random and
    // need sorting.
    std::sort(hash_entries.begin(), hash_entries.end());
    std::sort(name_entries.begin(), name_entries.end());
    auto txn = (*db)->begin_write();
    if (!txn) _exit(3);
    {
      auto t_records = txn->open_table(kRecords);
      auto t_hashes = txn->open_table(kHashes);
      auto t_names = txn->open_table(kNames);
      auto t_multi = txn->open_multimap_table(kMulti);
      if (!t_records || !t_hashes || !t_names || !t_multi) _exit(4);
      if (!t_records->insert_sorted(record_entries) || !t_hashes->insert_sorted(hash_entries) ||
          !t_names->insert_sorted(name_entries) || !t_multi->insert_sorted(multi_entries))
        _exit(5);
    }
    if (!txn->commit()) _exit(6);
  }
  // _exit runs no destructors, so the database is never closed. It also leaves alone the output
  // buffers inherited from the parent, which a normal exit could print a second time.
  _exit(0);  // no closing commit: as after a crash
}

// Seconds for whole workloads, except commit_ms, the median of single commits in milliseconds.
// load_sorted comes from measure_sorted on a separate store.
struct Figures {
  double load_50k = 0, load_sorted = 0, load_1k = 0, reads = 0, reverse = 0, commit_ms = 0;
};

// The first half of the data in sorted batches of 50,000, into a fresh store.
double measure_sorted(Engine& e, const std::vector<SortedBatch>& batches) {
  auto t = Clock::now();
  for (const SortedBatch& b : batches) e.load_sorted(b);
  return seconds_since(t);
}

// The order is fixed: the reads need the loaded rows, and the single commits come last because
// they add rows. n must be at least 1, as keys are drawn modulo n.
Figures measure(Engine& e, const Data& d, size_t n) {
  Figures f;
  size_t half = n / 2;
  auto t = Clock::now();
  // With n = 200000, rows 0 to 99999 go in as two batches of 50000. The other half follows as 100
  // batches of 1000, into a store that is no longer empty.
  for (size_t b = 0; b < half; b += 50000) e.load_batch(d, b, std::min(half, b + 50000));
  f.load_50k = seconds_since(t);
  t = Clock::now();
  for (size_t b = half; b < n; b += 1000) e.load_batch(d, b, std::min(n, b + 1000));
  f.load_1k = seconds_since(t);
  // Seeded anew for each engine, so they all look up the same keys and pages.
  std::mt19937 rng(9);
  std::vector<uint32_t> keys(200000);
  for (auto& k : keys) k = uint32_t(rng() % n);
  // An untimed pass over the same keys fills the caches, so the timed one measures warm reads.
  e.point_reads(keys);  // warm
  t = Clock::now();
  size_t bytes = e.point_reads(keys);
  f.reads = seconds_since(t);
  t = Clock::now();
  size_t seen = 0;
  for (int i = 0; i < 5000; ++i) seen += e.reverse_page(uint32_t(rng() % n), 100);
  f.reverse = seconds_since(t);
  std::vector<double> commits;
  for (uint32_t i = 0; i < 100; ++i) {
    t = Clock::now();
    e.single_commit(i);
    commits.push_back(seconds_since(t) * 1000);
  }
  std::sort(commits.begin(), commits.end());
  // Of 100 sorted times this takes index 50, the upper of the two middle ones. A median keeps a
  // few slow syncs from setting the figure.
  f.commit_ms = commits[commits.size() / 2];
  // The counts guard against a fast but empty result, such as lookups that all miss.
  if (bytes == 0 || seen == 0) std::fprintf(stderr, "%s: reads found nothing\n", e.name.c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 200000;
  std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "store-compare";
  // Deletes the named directory with everything in it, here and again at the end, so the second
  // argument must be a scratch directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Data data(n);
  std::map<std::string, Figures> results;
  std::vector<std::string> order = {"LMDB", "zelk", "SQLite", "RocksDB"};
  std::vector<SortedBatch> sorted;
  // Covers the same first half of the rows that measure loads in big batches, which makes the two
  // load columns comparable. The batches point into `data`.
  for (size_t b = 0; b < n / 2; b += 50000) sorted.push_back(sorted_batch(data, b, std::min(n / 2, b + 50000)));

  std::string zelk_path = (dir / "store.zelk").string();
  {
    auto db = std::move(*zelk::Database::builder().set_cache_size(uint64_t(64) << 20).create(zelk_path));
    Engine e = zelk_engine(db);
    // Assigns the whole struct, so it has to come before load_sorted is filled in below; the other
    // way round would set that field back to 0. Each block also closes its store before the next
    // one starts.
    results["zelk"] = measure(e, data, n);
  }
  {
    auto db = std::move(*zelk::Database::builder().set_cache_size(uint64_t(64) << 20).create(
        (dir / "sorted.zelk").string()));
    Engine e = zelk_engine(db);
    results["zelk"].load_sorted = measure_sorted(e, sorted);
  }
  {
    Lmdb l((dir / "lmdb").string());
    Engine e = lmdb_engine(l);
    results["LMDB"] = measure(e, data, n);
  }
  {
    Lmdb l((dir / "sorted-lmdb").string());
    Engine e = lmdb_engine(l);
    results["LMDB"].load_sorted = measure_sorted(e, sorted);
  }
  // STORE_COMPARE_QUICK=1 leaves out SQLite and RocksDB (for profiling zelk).
  const bool quick = std::getenv("STORE_COMPARE_QUICK") != nullptr;
  if (quick) order = {"LMDB", "zelk"};
  if (!quick) {
    {
      Sqlite s((dir / "sqlite.db").string());
      Engine e = sqlite_engine(s);
      results["SQLite"] = measure(e, data, n);
    }
    Sqlite s((dir / "sorted-sqlite.db").string());
    Engine e = sqlite_engine(s);
    results["SQLite"].load_sorted = measure_sorted(e, sorted);
  }
  if (!quick) {
    {
      Rocks r((dir / "rocks").string());
      Engine e = rocks_engine(r);
      results["RocksDB"] = measure(e, data, n);
    }
    Rocks r((dir / "sorted-rocks").string());
    Engine e = rocks_engine(r);
    results["RocksDB"].load_sorted = measure_sorted(e, sorted);
  }

  fmt::print("{} records per shape; seconds (ratio against LMDB)\n", n);
  fmt::print("{:<8} {:>18} {:>18} {:>18} {:>18} {:>18} {:>18}\n", "engine", "load 50k batches",
             "load 50k sorted", "load 1k batches", "200k point reads", "5k reverse pages",
             "commit ms");
  const Figures& base = results["LMDB"];
  for (const auto& name : order) {
    const Figures& f = results[name];
    // A ratio above 1 means slower than LMDB: 0.5 s against 0.25 s prints as 0.500 (2.00x).
    auto cell = [](double v, double b) { return fmt::format("{:.3f} ({:.2f}x)", v, v / b); };
    fmt::print("{:<8} {:>18} {:>18} {:>18} {:>18} {:>18} {:>18}\n", name,
               cell(f.load_50k, base.load_50k), cell(f.load_sorted, base.load_sorted),
               cell(f.load_1k, base.load_1k), cell(f.reads, base.reads),
               cell(f.reverse, base.reverse), cell(f.commit_ms, base.commit_ms));
  }

  // Open after a crash of a store of about 1 GB, against reading the same
  // file in order (the better of two reads; both find the file in the page
  // cache, as the open does).
  size_t crash_records = argc > 3 ? std::stoul(argv[3]) : 800000;
  std::string crash_path = (dir / "crash.zelk").string();
  auto built_at = Clock::now();
  if (!build_crashed_store(crash_path, crash_records)) {
    std::fprintf(stderr, "building the crash file failed\n");
    return 1;
  }
  double build_time = seconds_since(built_at);
  // One GB is counted as 2^30 bytes here, for both the open and the sequential read.
  double gb = double(std::filesystem::file_size(crash_path)) / double(1ull << 30);
  // Larger than any real time, so the first round replaces it.
  double sequential = 1e9;
  for (int round = 0; round < 2; ++round) {
    auto t = Clock::now();
    int fd = ::open(crash_path.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    // read gives 0 at the end of the file and a negative number on failure; both end the loop.
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
    sequential = std::min(sequential, seconds_since(t));
  }
  bool repaired = false;
  auto t = Clock::now();
  {
    auto db = zelk::Database::builder()
                  .set_repair_callback([&](zelk::RepairSession&) { repaired = true; })
                  .create(crash_path);
    if (!db) std::abort();
    // Taken while the database is still open, so closing it is not counted.
    double open_time = seconds_since(t);
    fmt::print("open after crash: {:.3f} s for {:.3f} GB ({:.2f} s/GB, repair {}); sequential read "
               "{:.2f} s/GB; ratio {:.2f}x (file built in {:.0f} s)\n",
               open_time, gb, open_time / gb, repaired ? "ran" : "skipped", sequential / gb,
               open_time / sequential, build_time);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
