/*
 * Checks binding, stepping and reading of prepared statements against a real SQLite file in a
 * temporary directory, and then the numeric conversions of Value without a database. The fixture
 * gives each test a newly opened connection and a table t. Tests write rows through the Connection
 * helpers or a prepared Statement, then compare either SQLite's own account of the row, obtained
 * through Stored, or the values read back. Checking both sides shows a wrongly bound type even
 * where the getters would hide it.
 */
#include "internal/sqlite/statement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/sqlite/connection.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::sqlite {
namespace {

using namespace std::string_literals;

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    OpenOptions options;
    options.path = dir_.File("state.db");
    auto conn = Connection::Open(options);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_.emplace(std::move(*conn));
    // Column v has no declared type, so SQLite applies no affinity conversion and keeps the type
    // that was bound. With a TEXT column, for example, a bound integer would be stored as text and
    // the typeof checks would fail.
    ASSERT_TRUE(conn_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  }

  // What SQLite stored for row `id`: its type name and its byte length.
  std::pair<std::string, int64_t> Stored(int64_t id) {
    // The cast to BLOB makes length() count bytes; on text it counts characters and stops at the
    // first NUL. ifnull turns the NULL length of a NULL value into -1.
    auto row = conn_->QueryOne(
        "SELECT typeof(v), ifnull(length(CAST(v AS BLOB)), -1) FROM t WHERE id = ?", id);
    // A NULL row also has length -1, so the type name "?" is what keeps a failed query or an
    // absent row from passing as one.
    if (!row || !row->has_value()) return {"?", -1};
    return {std::string((*row)->Text(0)), (*row)->Int64(1)};
  }

  // Members are destroyed in reverse order, so the connection ends before the directory that holds
  // its database file.
  testutil::TempDir dir_;
  std::optional<Connection> conn_;
};

struct RoundTrip {
  const char* name;
  Value value;
  const char* type;  // SQLite's typeof()
  int64_t bytes;     // length of its bytes; -1 for NULL
};

const std::vector<RoundTrip>& RoundTrips() {
  // A number's byte count is that of its text form: int64 max has 19 digits, int64 min has 19 and
  // a sign, and -0.125 takes 6 characters. The s suffix keeps embedded NUL bytes, so "a\0b\0"s has
  // 4 bytes, where reading it as a C string would stop after the a.
  static const std::vector<RoundTrip> cases = {
      {"null", Value(), "null", -1},
      {"int64 max", Value(std::numeric_limits<int64_t>::max()), "integer", 19},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "integer", 20},
      {"zero", Value(0), "integer", 1},
      {"double", Value(-0.125), "real", 6},
      {"empty text stays text", Value(""), "text", 0},
      {"quotes and SQL", Value("it's \"x\"'); DROP TABLE t; --"), "text", 28},
      {"NUL bytes in text", Value("a\0b\0"s), "text", 4},
      {"UTF-8 and invalid bytes", Value("\xc3\xa9\xff\xfe"s), "text", 4},
      {"blob with NUL and 0xff", Value::Blob("\0\xff\0x"s), "blob", 4},
      {"empty blob stays blob", Value::Blob(""), "blob", 0},
  };
  return cases;
}

TEST_F(StatementTest, ValuesRoundTripThroughEveryBindingPath) {
  int64_t id = 0;
  for (const RoundTrip& c : RoundTrips()) {
    // Three ways in: the borrowed variadic helper, a Value list, and a
    // prepared statement that copies (its source is gone before the step).
    ++id;
    ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (?, ?)", id, c.value)) << c.name;
    ++id;
    ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (?, ?)", {Value(id), c.value})) << c.name;
    ++id;
    {
      auto stmt = conn_->Prepare("INSERT INTO t (id, v) VALUES (?, ?)");
      ASSERT_TRUE(stmt.has_value());
      {
        Value copy = c.value;
        ASSERT_TRUE(stmt->BindAll(id, copy)) << c.name;
        // Changing the source between bind and step proves that BindAll copied it. A borrowed
        // binding would leave SQLite reading bytes that have since been overwritten or freed.
        copy = Value("overwritten, then destroyed");
      }
      ASSERT_TRUE(stmt->Run()) << c.name;
    }
    // Each case uses three ids and leaves id at the last one, so the first case reads back rows 1
    // to 3 and the second rows 4 to 6.
    for (int64_t row_id = id - 2; row_id <= id; ++row_id) {
      auto [type, bytes] = Stored(row_id);
      EXPECT_EQ(type, c.type) << c.name << " row " << row_id;
      EXPECT_EQ(bytes, c.bytes) << c.name << " row " << row_id;
      auto back = conn_->QueryOne("SELECT v FROM t WHERE id = ?", row_id);
      ASSERT_TRUE(back.has_value() && back->has_value()) << c.name;
      EXPECT_EQ((**back)[0], c.value) << c.name << " row " << row_id;
    }
  }
}

TEST_F(StatementTest, ColumnGettersReadEveryType) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (1, ?), (2, ?), (3, ?), (4, NULL)",
                          std::numeric_limits<int64_t>::min(), "x\0y"s, Value::Blob("\0\1"s)));
  auto stmt = conn_->Prepare("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(stmt.has_value());
  EXPECT_EQ(stmt->ColumnCount(), 2);
  EXPECT_EQ(stmt->ColumnName(1), "v");
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_EQ(stmt->ColumnInt64(1), std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(stmt->Step().value());
  // The value is 3 bytes long. A getter that relied on NUL termination instead of the column's
  // byte count would return just "x".
  EXPECT_EQ(stmt->ColumnText(1), "x\0y"s);
  EXPECT_EQ(stmt->ColumnTextView(1), "x\0y"s);
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_EQ(stmt->ColumnBlobView(1), "\0\1"s);
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_TRUE(stmt->IsNull(1));
  // NULL and empty text look the same through ColumnText; IsNull is what tells them apart.
  EXPECT_EQ(stmt->ColumnText(1), "");
  EXPECT_FALSE(stmt->Step().value());
  // Reset runs it again from the first row.
  stmt->Reset();
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_EQ(stmt->ColumnInt64(0), 1);
}

TEST_F(StatementTest, ArgumentKindsBindAsTheirSqlTypes) {
  const std::string owned = "owned";
  const std::optional<int64_t> none;
  const std::optional<std::string> some = "some";
  const std::vector<Value> spread = {Value(8), Value("eight")};
  // Nine arguments fill ten parameters, because spread expands in place to the pair (8, 'eight').
  // The empty optional still takes up a parameter and binds NULL; if it were skipped, later
  // arguments would shift and the count check would fail.
  ASSERT_TRUE(
      conn_->Exec("INSERT INTO t (id, v) VALUES (1, ?), (2, ?), (3, ?), (4, ?), (5, ?), (6, ?), "
                  "(7, ?), (?, ?), (10, ?)",
                  true, std::numeric_limits<uint32_t>::max(), owned, "literal", none, some, nullptr,
                  spread, 2.5f));
  auto rows = conn_->Query("SELECT typeof(v), v FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  struct Want {
    const char* type;
    Value value;
  };
  // Listed in id order, 1 to 8 and then 10. 4294967295 would come back as -1 if it were narrowed
  // to a signed 32-bit integer, and 2.5 is exact in both float and double, so equality holds.
  const Want want[] = {
      {"integer", Value(1)},    {"integer", Value(int64_t{4294967295})},
      {"text", Value("owned")}, {"text", Value("literal")},
      {"null", Value()},        {"text", Value("some")},
      {"null", Value()},        {"text", Value("eight")},
      {"real", Value(2.5)},
  };
  // This must stop the test on a mismatch, since the loop below indexes want by row number.
  ASSERT_EQ(rows->size(), std::size(want));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].Text(0), want[i].type) << "row " << i;
    EXPECT_EQ((*rows)[i][1], want[i].value) << "row " << i;
  }
}

// An empty view may carry a null data pointer, which SQLite would bind as
// NULL; every way in must store empty text or an empty blob instead.
TEST_F(StatementTest, EmptyViewsBindAsEmptyNotNull) {
  const std::string_view empty;
  struct Case {
    const char* name;
    std::function<errors::Status(Statement&)> bind;
    const char* type;
  };
  const Case cases[] = {
      {"BindText", [&](Statement& s) { return s.BindText(1, empty); }, "text"},
      {"BindTextBorrowed", [&](Statement& s) { return s.BindTextBorrowed(1, empty); }, "text"},
      {"BindBlob", [&](Statement& s) { return s.BindBlob(1, empty); }, "blob"},
      {"BindBlobBorrowed", [&](Statement& s) { return s.BindBlobBorrowed(1, empty); }, "blob"},
      {"BindAll", [&](Statement& s) { return s.BindAll(empty); }, "text"},
      {"BindAllBorrowed", [&](Statement& s) { return s.BindAllBorrowed(empty); }, "text"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    // The id is written into the SQL so that the value is the sole parameter: the Bind calls can
    // use index 1, and BindAll gets the one argument its count check requires.
    auto stmt = conn_->Prepare("INSERT INTO t (id, v) VALUES (" + std::to_string(++id) + ", ?)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(c.bind(*stmt)) << c.name;
    ASSERT_TRUE(stmt->Run()) << c.name;
    EXPECT_EQ(Stored(id), std::make_pair(std::string(c.type), int64_t{0})) << c.name;
  }
  // The connection helpers bind their arguments borrowed.
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (?, ?)", ++id, empty));
  EXPECT_EQ(Stored(id), std::make_pair(std::string("text"), int64_t{0}));
  // Four of the six cases stored empty text and the Exec above added a fifth. The two empty blobs
  // do not equal empty text, and a parameter bound as NULL would match no row and give 0.
  EXPECT_EQ(conn_->QueryInt64("SELECT count(*) FROM t WHERE v = ?", empty).value_or(-1), 5);
}

TEST_F(StatementTest, StepFailureLeavesTheStatementUsable) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (1, 'a')"));
  auto stmt = conn_->Prepare("INSERT INTO t (id, v) VALUES (?, 'b')");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->BindAll(1));
  auto dup = stmt->Step();
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.id");
  // No Reset is called here on purpose. SQLite refuses to bind to a statement that was stepped and
  // not reset, so this passes only if the wrapper resets it after the failure.
  ASSERT_TRUE(stmt->BindAll(2));
  EXPECT_TRUE(stmt->Run());
  EXPECT_EQ(conn_->QueryInt64("SELECT count(*) FROM t").value_or(-1), 2);
}

TEST(ValueTest, ConversionsNeverOverflow) {
  struct Case {
    Value value;
    int64_t int64;
    double dbl;
  };
  // Fractions are cut toward zero, so -2.9 gives -2. Values beyond the int64 range clamp to its
  // nearest end, because a plain C++ cast of 1e300 would be undefined behaviour. Text and blobs
  // are not parsed: "12" reads as 0.
  const Case cases[] = {
      {Value(), 0, 0},
      {Value(-7), -7, -7},
      {Value(2.9), 2, 2.9},
      {Value(-2.9), -2, -2.9},
      {Value(1e300), std::numeric_limits<int64_t>::max(), 1e300},
      {Value(-1e300), std::numeric_limits<int64_t>::min(), -1e300},
      {Value("12"), 0, 0},
      {Value::Blob("12"), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.Int64(), c.int64);
    EXPECT_EQ(c.value.Double(), c.dbl);
  }
  // NaN stays out of the table because it never equals itself, so the Double comparison there
  // would fail.
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).Int64(), 0);
  EXPECT_NE(Value("x"), Value::Blob("x"));
  // Indexing past the end of a row, here an empty one, reads as NULL.
  EXPECT_EQ(Row()[3], Value());
}

}  // namespace
}  // namespace korvantile::sqlite
