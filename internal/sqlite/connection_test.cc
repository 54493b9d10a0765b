/*
 * Exercises Connection against real database files in a temporary directory, from opening and its
 * refusals through running statements to commits and checkpoints. Most tests open through the
 * fixture, which aborts when an open that must succeed fails; tests of a refused open call
 * Connection::Open themselves. What SQLite hides is watched from outside: file modes, directory
 * entries and file sizes are read from the file system, and syncs are counted by a VFS placed in
 * front of the default one. Objects that a connection depends on are declared before it, so that
 * they outlive it.
 */
#include "internal/sqlite/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/sqlite/sqlite_error.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::sqlite {
namespace {

// Gives each test a directory of its own, so the same file name can be used in several tests
// without one seeing another's database.
class ConnectionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with a directory
  // that could not be made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Returns a value, which rules out the ASSERT macros, so a failed open is first reported by
  // EXPECT and then ends the process. The message is built only when the check fails, which is
  // what makes reading conn.error() there valid.
  Connection MustOpen(OpenOptions options) {
    auto conn = Connection::Open(options);
    EXPECT_TRUE(conn.has_value()) << options.path << ": " << conn.error().message();
    if (!conn) std::abort();
    return std::move(*conn);
  }
  // Sets only the path and the mode; the other fields keep the defaults of OpenOptions, and a test
  // changes those it is about.
  OpenOptions Options(const std::string& name, Mode mode = Mode::kReadWriteCreate) {
    OpenOptions o;
    o.path = dir_.File(name);
    o.mode = mode;
    return o;
  }

  testutil::TempDir dir_;
};

// Restores the process umask when the test ends.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and yields the one to
  // put back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(ConnectionTest, CreatedFileAndItsLogFilesAreOwnerOnly) {
  // With an open umask SQLite alone would create 0666 files.
  ScopedUmask umask(0);
  OpenOptions options = Options("state.db");
  Connection conn = MustOpen(options);
  // The write brings the -wal and -shm files into being. conn stays open during the checks below
  // because closing the last connection would delete both.
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('secret')"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(testutil::TempDir::ModeOf(options.path + suffix), 0600) << "file" << suffix;
  }
}

// In a directory every user may write to, another user's link at the
// database's name or at its -wal or -shm, or a file of theirs at its name,
// is refused with a message naming it; the link's target keeps its content
// and its mode, and no file is made or removed beside it. A link in the
// directory part is the operator's layout and is followed.
TEST_F(ConnectionTest, ALinkOrAnotherUsersFileIsRefusedNotFollowed) {
  // Without a mask, a mode seen on a file below is the mode the code asked for, not one narrowed
  // by the environment.
  ScopedUmask umask(0);
  const std::string shared = dir_.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  // POSIX leaves it to the system what mkdir does with the sticky bit; chmod sets it explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  struct Case {
    const char* name;
    std::string link;    // below shared/, a link to the victim; "" for none
    bool foreign_file;   // state.db made by another user instead
    std::string refused; // the path the message names
  };
  const Case cases[] = {
      {"link at the database", "state.db", false, shared + "/state.db"},
      {"link to a missing file", "state.db", false, shared + "/state.db"},
      {"link at the -wal", "state.db-wal", false, shared + "/state.db-wal"},
      {"link at the -shm", "state.db-shm", false, shared + "/state.db-shm"},
      {"another user's file", "", true, shared + "/state.db"},
  };
  // Three modes times five cases make fifteen opens. The refusal must not depend on the mode,
  // because the file checks in Open come before anything that is specific to one.
  for (const Mode mode : {Mode::kReadWriteCreate, Mode::kReadWrite, Mode::kReadOnly}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
      // Each round starts from a fresh victim directory, so a file left by one round cannot hide
      // or fake a result in the next.
      std::filesystem::remove_all(dir_.File("victim"));
      ASSERT_TRUE(std::filesystem::create_directory(dir_.File("victim")));
      // This case differs from the first only in its name: the link is the same, but its target is
      // not created. It shows that opening in create mode makes no file through a dangling link.
      const bool missing = std::string_view(c.name) == "link to a missing file";
      const std::string victim = dir_.File("victim/root-only.db");
      if (!missing) {
        dir_.Write("victim/root-only.db", "not a database\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
      }
      // remove takes away a link itself and not its target, so clearing the directory leaves the
      // victim alone.
      for (const auto& e : std::filesystem::directory_iterator(shared)) std::filesystem::remove(e);
      if (!c.link.empty()) {
        // The link belongs to the user running the test and is refused all the same: being a link
        // is enough, whoever made it.
        ASSERT_EQ(::symlink(victim.c_str(), (shared + "/" + c.link).c_str()), 0);
      }
      if (c.foreign_file) {
        dir_.Write("shared/state.db", "");
        // Giving a file to another user takes privilege on Linux; without it this assertion ends
        // the test.
        ASSERT_EQ(::chown((shared + "/state.db").c_str(), 65534, 65534), 0);
      }
      OpenOptions options;
      options.path = shared + "/state.db";
      options.mode = mode;
      auto conn = Connection::Open(options);
      ASSERT_FALSE(conn.has_value());
      // The ": " after the path makes the match exact. A message about state.db-wal does not
      // contain "state.db: ", so naming the wrong one of the three files fails the check.
      EXPECT_NE(conn.error().message().find(c.refused + ": "), std::string::npos)
          << conn.error().message();
      EXPECT_TRUE(conn.error().Is(errors::Code::kPermission)) << conn.error().message();
      if (missing) {
        EXPECT_FALSE(std::filesystem::exists(victim));
      } else {
        EXPECT_EQ(testutil::TempDir::Read(victim), "not a database\n");
        EXPECT_EQ(testutil::TempDir::ModeOf(victim), 0644);
      }
      // The victim's directory must hold just what the round put there: nothing for the missing
      // target, one file otherwise. A log file created beside the target would show up here.
      EXPECT_EQ(dir_.Entries("victim"), missing ? 0 : 1);
    }
  }
}

// A copy written back at the database's path goes through the same checks:
// a link at its name or at its -wal or -shm, or another user's file there,
// is refused naming it, and the link's target is left as it was.
TEST_F(ConnectionTest, ABackupRefusesALinkOrAnotherUsersFileAtItsPath) {
  // The source stays open through all the rounds and a refused backup must leave it usable, as the
  // successful copy at the end shows.
  Connection source = MustOpen(Options("source.db"));
  ASSERT_TRUE(source.Exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept')"));
  const std::string shared = dir_.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir_.File("victim.db");
  // Unlike the cases for Open, the foreign file here is the -wal, which shows that the owner check
  // covers the side files as well as the database.
  struct Case {
    const char* link;  // below shared/, a link to the victim; nullptr for none
    bool foreign_wal;  // copy.db-wal made by another user instead
    std::string refused;
  };
  const Case cases[] = {
      {"copy.db", false, shared + "/copy.db"},
      {"copy.db-wal", false, shared + "/copy.db-wal"},
      {"copy.db-shm", false, shared + "/copy.db-shm"},
      {nullptr, true, shared + "/copy.db-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    for (const auto& e : std::filesystem::directory_iterator(shared)) std::filesystem::remove(e);
    // Written again in every round, so the content check below speaks for that round alone.
    dir_.Write("victim.db", "not a database\n");
    if (c.link != nullptr) {
      ASSERT_EQ(::symlink(victim.c_str(), (shared + "/" + c.link).c_str()), 0);
    }
    if (c.foreign_wal) {
      dir_.Write("shared/copy.db-wal", "");
      ASSERT_EQ(::chown((shared + "/copy.db-wal").c_str(), 65534, 65534), 0);
    }
    // The refusal comes from the checks BackupTo makes before it creates anything. They run first
    // because SQLite would open the side files by name once the copy is open. The error is wrapped
    // with "backup", so the test searches the message for the path instead of comparing the whole.
    auto st = source.BackupTo(shared + "/copy.db");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(c.refused + ": "), std::string::npos)
        << st.error().message();
    EXPECT_EQ(testutil::TempDir::Read(victim), "not a database\n");
  }
  // With the planted entries gone the same call on the same path succeeds, which ties the refusals
  // above to those entries and not to the directory.
  for (const auto& e : std::filesystem::directory_iterator(shared)) std::filesystem::remove(e);
  ASSERT_TRUE(source.BackupTo(shared + "/copy.db").has_value());
  OpenOptions copy;
  copy.path = shared + "/copy.db";
  // A read-only open creates nothing, so the row read below can only come from the file that
  // BackupTo made.
  copy.mode = Mode::kReadOnly;
  Connection read = MustOpen(copy);
  auto v = read.QueryText("SELECT a FROM t");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, "kept");
}

// Open resolves the directory before it hands the path to SQLite, so via/state.db becomes
// real/state.db. Without that step SQLITE_OPEN_NOFOLLOW would refuse the link in the middle of the
// path too.
TEST_F(ConnectionTest, ALinkInTheDirectoryPartIsFollowed) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.File("real")));
  ASSERT_EQ(::symlink(dir_.File("real").c_str(), dir_.File("via").c_str()), 0);
  Connection conn = MustOpen(Options("via/state.db"));
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a TEXT)"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.File("real/state.db")));
}

// The second open uses create mode on a file that exists. CreateIfMissing then meets EEXIST and
// reports success without touching the file, so the row with 7 survives. The inner scope closes
// the first connection before the second opens.
TEST_F(ConnectionTest, ExistingFileKeepsItsContent) {
  OpenOptions options = Options("state.db");
  {
    Connection conn = MustOpen(options);
    ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (7)"));
  }
  Connection again = MustOpen(options);
  auto a = again.QueryInt64("SELECT a FROM t");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(*a, 7);
}

// Neither mode reaches CreateIfMissing, and their SQLite flags lack SQLITE_OPEN_CREATE, so SQLite
// answers SQLITE_CANTOPEN. The test checks both views of that error, the layer's kNotFound and
// SQLite's primary code, and that the attempt left no file behind.
TEST_F(ConnectionTest, MissingFileIsNotCreatedWithoutCreateMode) {
  for (Mode mode : {Mode::kReadOnly, Mode::kReadWrite}) {
    OpenOptions options = Options("missing.db", mode);
    auto conn = Connection::Open(options);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Is(errors::Code::kNotFound)) << conn.error().message();
    EXPECT_EQ(conn.error().message(), "unable to open database file");
    EXPECT_EQ(PrimaryCode(conn.error()), SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(options.path));
  }
}

// sqlite3_open_v2 does not read the file's header, so junk gets past it. The error appears when
// Open runs the first settings statement that has to read the file, which is why it still surfaces
// from Open and not from the caller's first query.
TEST_F(ConnectionTest, NotADatabaseIsRefusedAtOpen) {
  OpenOptions options = Options("junk.db");
  std::ofstream(options.path) << std::string(4096, 'x');
  auto conn = Connection::Open(options);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "file is not a database");
  EXPECT_TRUE(conn.error().Is(errors::Code::kIO));
}

TEST_F(ConnectionTest, PathWithUriCharactersOpensThatFile) {
  // The names hold what a URI treats specially: "?" starts the query, "#" the fragment, and "%25"
  // and "%3f" would decode to "%" and "?". FileUri has to escape them so that SQLite arrives back
  // at these very bytes.
  const std::string sub = dir_.File("d?x#y%25z");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  const std::string path = sub + "/s?t#a%3f.db";
  {
    OpenOptions options;
    options.path = path;
    Connection conn = MustOpen(options);
    ASSERT_TRUE(conn.Exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('here')"));
  }
  // Only the named directory and file exist: nothing was created under a
  // name cut at "?" or "#" or decoded from "%".
  std::set<std::string> top, inside;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    top.insert(e.path().filename());
  for (const auto& e : std::filesystem::directory_iterator(sub)) inside.insert(e.path().filename());
  // An exact match: a path cut at "?" would have left an entry named "d" beside the directory.
  EXPECT_EQ(top, std::set<std::string>{"d?x#y%25z"});
  EXPECT_TRUE(inside.contains("s?t#a%3f.db"));
  // Names are compared by prefix, so a -wal or -shm file of the database would pass, while a cut
  // or decoded name would not.
  for (const std::string& name : inside) EXPECT_TRUE(name.starts_with("s?t#a%3f.db")) << name;

  // A plain (non-URI) open of the same path reads what was written.
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_URI the path is taken byte for byte, so this open finds the row only if
  // the layer wrote to a file of exactly that name.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT a FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "here");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // And every mode of this layer finds it again.
  for (Mode mode : {Mode::kReadOnly, Mode::kReadWrite, Mode::kReadWriteCreate}) {
    OpenOptions options;
    options.path = path;
    options.mode = mode;
    Connection conn = MustOpen(options);
    auto a = conn.QueryText("SELECT a FROM t");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(*a, "here");
  }
}

// Every byte a file name may hold, in names short enough for the "-wal"
// and "-shm" suffixes: each opens a file of exactly that name.
TEST_F(ConnectionTest, EveryByteOfANameReachesTheFile) {
  std::string all;
  // Zero ends a C string and "/" separates directories, so neither can be part of a name. That
  // leaves 254 bytes.
  for (int b = 1; b < 256; ++b) {
    if (b != '/') all += static_cast<char>(b);
  }
  constexpr std::size_t kChunk = 64;
  // 254 bytes in steps of 64 make four names, starting at 0, 64, 128 and 192, the last with 62
  // bytes. With the leading "n" and a four-byte suffix the longest is 69 bytes.
  for (std::size_t at = 0; at < all.size(); at += kChunk) {
    const std::string name = "n" + all.substr(at, kChunk);
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string sub = dir_.File("d" + std::to_string(at));
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    OpenOptions options;
    options.path = sub + "/" + name;
    {
      Connection conn = MustOpen(options);
      ASSERT_TRUE(conn.Exec("CREATE TABLE t (a)"));
      // The stored number is the chunk's offset, so reading it back below shows that the second
      // open reached this chunk's file and not another's.
      ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (?)", static_cast<int64_t>(at)));
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(sub))
        names.insert(e.path().filename());
      // Compared while conn is open, when the database and both side files exist. Equality of the
      // sets also rules out an extra file under a mangled name.
      EXPECT_EQ(names, (std::set<std::string>{name, name + "-shm", name + "-wal"}));
    }
    options.mode = Mode::kReadOnly;
    Connection again = MustOpen(options);
    // Offsets start at 0, so the fallback -1 matches none of them and a failed query cannot pass.
    EXPECT_EQ(again.QueryInt64("SELECT a FROM t").value_or(-1), static_cast<int64_t>(at));
  }
}

TEST_F(ConnectionTest, SettingsAreInEffectOnEveryMode) {
  {
    // The later read-write and read-only opens need an existing file. This open also puts it into
    // WAL mode, which is stored in the file and therefore visible to the read-only case.
    Connection create = MustOpen(Options("state.db"));
    ASSERT_TRUE(create.Exec("CREATE TABLE t (a INTEGER)"));
  }
  struct Case {
    Mode mode;
    // The read-only case uses 1234, a value unlike that of the other two, so a time-out that
    // ignored the options would be noticed.
    int busy_timeout_ms;
    bool foreign_keys;
  };
  const Case cases[] = {
      {Mode::kReadWriteCreate, 5000, false},
      {Mode::kReadWrite, 5000, true},
      {Mode::kReadOnly, 1234, false},
  };
  for (const Case& c : cases) {
    OpenOptions options = Options("state.db", c.mode);
    options.busy_timeout_ms = c.busy_timeout_ms;
    options.foreign_keys = c.foreign_keys;
    Connection conn = MustOpen(options);
    // A failed query becomes "?", which equals none of the expected texts, so the comparison fails
    // instead of the error being read as a value.
    auto pragma = [&conn](const char* sql) { return conn.QueryText(sql).value_or("?"); };
    // A read-only connection cannot switch the mode but sees the file's.
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), std::to_string(c.busy_timeout_ms));
    EXPECT_EQ(pragma("PRAGMA synchronous"), "2");  // FULL
    EXPECT_EQ(pragma("PRAGMA temp_store"), "2");   // MEMORY
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), c.foreign_keys ? "1" : "0");
  }
}

// The default file system of SQLite, counting the syncs of every file it
// opens while it is made the default: what a commit waits for the disk.
class CountingSyncs {
 public:
  // Starts from a copy of the default VFS, so calls other than xOpen go straight to its functions.
  // SQLite allocates szOsFile bytes for each file handle; the size covers File and, right behind
  // it, the real handle. Registering with 1 makes this the default, which connections opened from
  // then on pick up because they name no VFS.
  CountingSyncs() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.zName = "counting-syncs";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Connections opened through this object must be closed first, since their file handles point
  // back to it. Registering real_ again with 1 makes it the default once more.
  ~CountingSyncs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  // SQLite keeps the address of vfs_, and pAppData points at this object, so a copy would still be
  // wired to the original.
  CountingSyncs(const CountingSyncs&) = delete;
  CountingSyncs& operator=(const CountingSyncs&) = delete;

  int syncs() const { return syncs_; }

 private:
  // base has to come first: SQLite knows the handle only as an sqlite3_file pointer, and the casts
  // below rely on both having the same address.
  struct File {
    sqlite3_file base;
    CountingSyncs* owner;
    sqlite3_file* real;  // follows this struct
  };
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  // Opens the real file in the memory behind File and then puts the counting methods in front of
  // it. The real xOpen is given real_ and not the copy, because in the copy pAppData holds this
  // object.
  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<CountingSyncs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->owner = self;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = self->real_->xOpen(self->real_, name, file->real, flags, out);
    if (rc != SQLITE_OK || file->real->pMethods == nullptr) {
      // A null pMethods tells SQLite that there is nothing to close, so it calls no method on this
      // handle.
      f->pMethods = nullptr;
      return rc;
    }
    // Every method forwards to the real file; xSync counts first.
    static sqlite3_io_methods methods = [] {
      sqlite3_io_methods m{};
      // Version 3 announces the shared-memory methods, which WAL mode needs, and xFetch and
      // xUnfetch. The forwards do not check for them, so the real file's table must offer them
      // too.
      m.iVersion = 3;
      m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
      m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return Real(f)->pMethods->xRead(Real(f), b, n, o);
      };
      m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return Real(f)->pMethods->xWrite(Real(f), b, n, o);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
        return Real(f)->pMethods->xTruncate(Real(f), n);
      };
      m.xSync = [](sqlite3_file* f, int flags) {
        // Counted before the real call, so a sync that fails is counted as well.
        ++reinterpret_cast<File*>(f)->owner->syncs_;
        return Real(f)->pMethods->xSync(Real(f), flags);
      };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
        return Real(f)->pMethods->xFileSize(Real(f), n);
      };
      m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
      m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
      m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
      };
      m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
      };
      m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
      m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
      };
      m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
        return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
      };
      m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
      };
      m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
      m.xShmUnmap = [](sqlite3_file* f, int del) {
        return Real(f)->pMethods->xShmUnmap(Real(f), del);
      };
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return Real(f)->pMethods->xFetch(Real(f), o, n, p);
      };
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return Real(f)->pMethods->xUnfetch(Real(f), o, p);
      };
      return m;
    }();
    // One table serves every file, because what differs between files, the owner and the real
    // handle, is kept in File.
    f->pMethods = &methods;
    return rc;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  int syncs_ = 0;
};

// A write that does not wait for the disk commits with no sync, and the
// connection's commits sync as before after it; inside a transaction it
// is a write of that transaction, synced with its commit.
TEST_F(ConnectionTest, AnUnsyncedWriteCommitsWithoutASyncAndLeavesTheSettingAsItWas) {
  // Declared before conn for two reasons: the open must find this VFS as the default, and conn
  // must be closed before the VFS is taken away.
  CountingSyncs counted;
  Connection conn = MustOpen(Options("state.db"));
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)"));
  struct Case {
    const char* name;
    bool in_transaction;
    bool unsynced;
    int syncs;  // of the write and its commit
  };
  // The order matters. The plain write after an unsynced one shows that FULL is in force again,
  // and the repeat shows that the setting can be lowered more than once. In the last case
  // LowerSync declines because a transaction is open, so the one sync is that of COMMIT.
  const Case cases[] = {
      {"unsynced", false, true, 0},
      {"plain, after it", false, false, 1},
      {"unsynced again", false, true, 0},
      {"unsynced in a transaction", true, true, 1},
  };
  int64_t key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are taken as differences, which leaves out the syncs made by opening the database and
    // creating the table.
    const int before = counted.syncs();
    if (c.in_transaction) {
      ASSERT_TRUE(conn.Exec("BEGIN IMMEDIATE"));
    }
    ++key;
    auto st = c.unsynced ? conn.ExecUnsynced("INSERT INTO t VALUES (?, ?)", key, "x")
                         : conn.Exec("INSERT INTO t VALUES (?, ?)", key, "x");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    if (c.in_transaction) {
      ASSERT_TRUE(conn.Exec("COMMIT"));
    }
    EXPECT_EQ(counted.syncs() - before, c.syncs);
    // ExecUnsynced lowers the setting to NORMAL and puts it back, so asking SQLite itself shows
    // the real state, while SyncAsOpened shows that the connection knows of no failed restore.
    EXPECT_EQ(conn.QueryText("PRAGMA synchronous").value_or("?"), "2");  // FULL
    EXPECT_TRUE(conn.SyncAsOpened());
  }
  // Every write is in the file, as another connection reads it.
  Connection other = MustOpen(Options("state.db", Mode::kReadOnly));
  // key was raised once per case and ends at 4, so the count shows that the unsynced rows were
  // committed and not merely pending on conn.
  EXPECT_EQ(other.QueryInt64("SELECT count(*) FROM t").value_or(-1), key);
}

TEST_F(ConnectionTest, ExecRunsEveryCommandUntilTheFirstFailure) {
  Connection conn = MustOpen(Options("state.db"));
  // Each command is compiled only after the one before it has run, which is why the INSERT can
  // name a table created in the same text. The second ";" compiles to no statement, and Exec skips
  // it.
  ASSERT_TRUE(
      conn.Exec("CREATE TABLE t (a INTEGER);\n-- a comment\nINSERT INTO t VALUES (1);; INSERT INTO "
                "t VALUES (2);"));
  // With no transaction around them the commands commit one by one: 3 stays, the unknown table
  // stops the run, and 5 is not reached.
  auto failed =
      conn.Exec("INSERT INTO t VALUES (3); INSERT INTO nope VALUES (4); INSERT INTO t VALUES (5)");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no such table: nope");
  auto rows = conn.Query("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(rows.has_value());
  std::vector<int64_t> got;
  for (const Row& r : *rows) got.push_back(r.Int64(0));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(ConnectionTest, MisusedStatementsAreRefusedNotGuessed) {
  Connection conn = MustOpen(Options("state.db"));
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER, b INTEGER)"));
  // An empty want stands for a case whose message is not compared; it must still fail and carry a
  // code other than kUnknown.
  struct Case {
    const char* name;
    errors::Status status;
    std::string want;
  };
  // The calls run here, in the order written, while the array is being built; the loop afterwards
  // only inspects their results. In the last case the plain DELETE has already run when the second
  // command is refused, and the message quotes only the command at fault.
  const Case cases[] = {
      {"too few arguments", conn.Exec("INSERT INTO t VALUES (?, ?)", 1),
       "statement takes 2 parameters, 1 given: INSERT INTO t VALUES (?, ?)"},
      {"too many arguments", conn.Exec("INSERT INTO t VALUES (?, ?)", 1, 2, 3), ""},
      {"two commands with arguments", conn.Exec("INSERT INTO t VALUES (?, 1); DELETE FROM t", 1),
       ""},
      {"no command", conn.Exec("-- nothing", 1), "SQL text holds no command"},
      {"parameters without arguments", conn.Exec("INSERT INTO t VALUES (?, ?)"),
       "statement takes 2 parameters, 0 given: INSERT INTO t VALUES (?, ?)"},
      // Run twice: the second time the text comes from the statement cache.
      {"parameters without arguments again", conn.Exec("INSERT INTO t VALUES (?, ?)"),
       "statement takes 2 parameters, 0 given: INSERT INTO t VALUES (?, ?)"},
      {"parameters in a later command", conn.Exec("DELETE FROM t;DELETE FROM t WHERE a = ?"),
       "statement takes 1 parameters, 0 given: DELETE FROM t WHERE a = ?"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(c.status.error().message(), c.want) << c.name;
    }
    EXPECT_NE(c.status.error().code(), errors::Code::kUnknown)
        << c.name << ": " << c.status.error().message();
  }
  // No refused INSERT stored a row, not even one with its missing parameters read as NULL.
  EXPECT_EQ(conn.QueryInt64("SELECT count(*) FROM t").value_or(-1), 0);
  // A comment after the one command is fine.
  EXPECT_TRUE(conn.Exec("INSERT INTO t VALUES (?, ?) -- the pair", 1, 2));
}

TEST_F(ConnectionTest, ErrorsCarrySqliteTextAndCodesThroughWraps) {
  Connection conn = MustOpen(Options("state.db"));
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL)"));
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (1, 'x')"));
  struct Case {
    const char* sql;
    std::string message;
    // The extended code holds the primary one in its low byte: a primary key conflict is 19 + 6 *
    // 256 = 1555, a NOT NULL failure 19 + 5 * 256 = 1299. Both share the primary code 19 and so
    // both map to kInvalid.
    int extended;
    errors::Code code;
  };
  const Case cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error", SQLITE_ERROR, errors::Code::kUnknown},
      {"INSERT INTO t VALUES (1, 'y')", "UNIQUE constraint failed: t.a",
       SQLITE_CONSTRAINT_PRIMARYKEY, errors::Code::kInvalid},
      {"INSERT INTO t VALUES (2, NULL)", "NOT NULL constraint failed: t.b",
       SQLITE_CONSTRAINT_NOTNULL, errors::Code::kInvalid},
  };
  for (const Case& c : cases) {
    auto status = conn.Exec(c.sql);
    ASSERT_FALSE(status.has_value()) << c.sql;
    EXPECT_EQ(status.error().message(), c.message);
    // The code is a typed detail, not a cause holding its number as text.
    EXPECT_EQ(status.error().cause(), nullptr);
    // Wrapped twice, as a caller two layers up would see it. Each wrap puts its text in front,
    // while the SQLite number and the general code have to remain readable from the outermost
    // error.
    errors::Error wrapped = errors::Wrap(errors::Wrap(status.error(), "store: add"), "agent");
    EXPECT_EQ(wrapped.message(), "agent: store: add: " + c.message);
    EXPECT_EQ(ExtendedCode(wrapped), c.extended) << c.sql;
    EXPECT_EQ(wrapped.DetailOf(errors::Domain::kSqlite), c.extended) << c.sql;
    EXPECT_EQ(wrapped.code(), c.code) << c.sql;
  }
  // Zero, the value of SQLITE_OK, stands for an error that did not come from SQLite.
  EXPECT_EQ(ExtendedCode(errors::Error("not from sqlite")), 0);
  // An empty result is no failure to SQLite; the kNotFound here is made by the layer when the
  // first step yields no row.
  auto none = conn.QueryInt64("SELECT a FROM t WHERE a = ?", 99);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(errors::Code::kNotFound));
}

TEST_F(ConnectionTest, SameTextNestedWhileSteppingUsesItsOwnStatement) {
  Connection conn = MustOpen(Options("state.db"));
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const char* sql = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  std::vector<std::pair<int64_t, int64_t>> pairs;
  // The outer run holds the cached statement, so PrepareCached finds it in use and gives each
  // inner run a statement of its own. With a shared one, binding and stepping inside the callback
  // would disturb the outer scan. The inner scan starts at the outer value: 1 pairs with 1, 2 and
  // 3, then 2 with 2 and 3, then 3 with itself.
  auto status = conn.ForEach(
      sql,
      [&](const Statement& outer) -> errors::Status {
        int64_t a = outer.ColumnInt64(0);
        return conn.ForEach(
            sql, [&](const Statement& inner) { pairs.emplace_back(a, inner.ColumnInt64(0)); }, a);
      },
      1);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{
                       {1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}));

  // The same through Exec without arguments, which runs a text of its own.
  const char* all = "SELECT a FROM t ORDER BY a";
  std::vector<int64_t> seen;
  // Exec without arguments has its own cache lookup, apart from PrepareCached, so it is tested
  // separately. It too passes over a cached statement that is in use and compiles the text again.
  status = conn.ForEach(all, [&](const Statement& outer) -> errors::Status {
    seen.push_back(outer.ColumnInt64(0));
    // A scan restarted by the inner run would never end.
    if (seen.size() > 3) return errors::Fail("outer scan restarted");
    return conn.Exec(all);
  });
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(ConnectionTest, CallbackFailureStopsTheScan) {
  Connection conn = MustOpen(Options("state.db"));
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  int seen = 0;
  auto status =
      conn.ForEach("SELECT a FROM t ORDER BY a", [&](const Statement& s) -> errors::Status {
        ++seen;
        // The scan has read 1 and 2 when this error is returned. ForEach passes it on without
        // another step, so seen stays at 2 and the third row is not visited.
        if (s.ColumnInt64(0) == 2) return errors::Fail("stop here");
        return {};
      });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "stop here");
  EXPECT_EQ(seen, 2);
  // The cached statement was given back reset: the next run starts over.
  EXPECT_EQ(conn.Query("SELECT a FROM t ORDER BY a").value().size(), 3u);
}

// A connection with on_wal_commit hands each commit's log length to it and
// checkpoints only when it answers so: without, a log far past SQLite's
// 1000 frames is left whole and the file itself stays as it was.
TEST_F(ConnectionTest, WalCommitHookDecidesTheCheckpoint) {
  struct Case {
    const char* name;
    bool checkpoint;
  };
  for (const Case& c : {Case{"left to the caller", false}, Case{"asked for", true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, hook-0.db or hook-1.db, so the second does not start with the
    // first one's pages.
    OpenOptions options = Options(std::string("hook-") + (c.checkpoint ? "1" : "0") + ".db");
    int last_frames = 0;
    // Open copies the options into the connection, but the lambda holds references to last_frames
    // and c. Both are declared outside conn's lifetime and so outlive it.
    options.on_wal_commit = [&](int frames) {
      last_frames = frames;
      return c.checkpoint;
    };
    Connection conn = MustOpen(options);
    ASSERT_TRUE(conn.Exec("CREATE TABLE t (b BLOB)").has_value());
    // Taken after the table exists, so that any later growth of the file can only come from a
    // checkpoint of the big insert.
    const auto before = std::filesystem::file_size(options.path);
    // About 1,500 pages in one commit.
    ASSERT_TRUE(conn.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 1500) INSERT INTO t SELECT zeroblob(3000) FROM n")
                    .has_value());
    // With SQLite's default page size of 4096 bytes two blobs of 3000 do not fit on one page, so
    // 1500 rows fill 1500 pages, and the tree's inner pages come on top.
    EXPECT_GT(last_frames, 1500);
    // page_count is the size as the connection sees it, log included. It therefore gives the size
    // the file must reach once everything has been copied back.
    auto pages = conn.QueryInt64("PRAGMA page_count");
    auto size = conn.QueryInt64("PRAGMA page_size");
    ASSERT_TRUE(pages.has_value() && size.has_value());
    const auto after = std::filesystem::file_size(options.path);
    if (c.checkpoint) {
      // The hook runs the checkpoint before Exec returns, and no other connection holds it back,
      // so the file is complete by now.
      EXPECT_EQ(static_cast<int64_t>(after), *pages * *size);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(ConnectionTest, FullCacheStillRunsEveryText) {
  OpenOptions options = Options("state.db");
  // Opening runs its settings through the same cache and may already fill both places. Entries are
  // not evicted, so the inserts below have to work with statements that are compiled for one use.
  options.statement_cache_size = 2;
  Connection conn = MustOpen(options);
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER)"));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) {
      // The number is part of the text, which makes five different texts per round; the second
      // round repeats them with another argument. Round 1 with i = 3 stores 13.
      std::string sql = "INSERT INTO t VALUES (? + " + std::to_string(i) + ")";
      ASSERT_TRUE(conn.Exec(sql, 10 * round));
    }
  }
  // The two rounds add up to 10 + 60 = 70. A statement that was skipped, run twice or left with
  // its old argument would change the sum.
  EXPECT_EQ(conn.QueryInt64("SELECT sum(a) FROM t").value_or(-1),
            (0 + 1 + 2 + 3 + 4) + (10 + 11 + 12 + 13 + 14));
}

}  // namespace
}  // namespace korvantile::sqlite
