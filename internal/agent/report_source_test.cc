/*
 * Runs ReportSource against a real store in a temporary directory, with a fake clock. Each test
 * stores bans through the view, calls the source, then reads the rows back to see what was
 * recorded as well as what was returned. Ban times are set from the constant kNow, while the
 * source reads the clock, so a test can tell which of the two a stored time came from.
 */
#include "internal/agent/report_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/sqlite/connection.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

// 2026-03-10 12:00:00 UTC.
constexpr int64_t kNow = 1773144000;

store::Time At(int64_t unix) { return store::FromUnixSeconds(unix); }

// The sender's view of a real state file, with bans stored as the trigger
// handler stores them.
class ReportSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The source keeps a reference to the store inside view_, so view_ must be filled first; being
    // declared earlier, it is also destroyed later.
    view_.emplace(std::move(*opened));
    source_.emplace(*view_, clock_);
  }

  // An enforced ban owing a report, started `ago` seconds before now.
  int64_t Ban(std::string_view value, std::string_view categories, int64_t ago = 600) {
    store::Sanction s;
    s.value = *store::ParseValue(value);
    s.origin = "ssh-auth";
    s.start = At(kNow - ago);
    // Ends an hour after kNow, so the ban is still running throughout the tests.
    s.end = At(kNow + 3600);
    s.enforced = true;
    s.report_comment = "ssh-auth: tried root";
    s.report_categories = std::string(categories);
    auto id = view_->AddSanction(s);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // A failed insert is reported above and gives id 0 instead of reading a missing value.
    return id.value_or(0);
  }
  // Writes a column as an older agent or a fleet copy may have left it.
  void SetRaw(int64_t id, std::string_view column, std::string_view value) {
    // Uses a connection of its own to the same file, so the text reaches the column without
    // passing through the store's types.
    sqlite::OpenOptions options;
    options.path = dir_.File("agent.db");
    auto conn = sqlite::Connection::Open(options);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // A column name cannot be bound as a parameter, so it is joined into the statement; the value
    // and the id are bound.
    auto done =
        conn->Exec("UPDATE sanctions SET " + std::string(column) + " = ? WHERE id = ?", value, id);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  store::Sanction Row(int64_t id) {
    // Asks for one row after id - 1: for id 7, the first row after 6. If row 7 were absent a later
    // one could come back, hence the check of the id.
    auto rows = view_->SanctionsAfter(id - 1, 1);
    EXPECT_TRUE(rows.has_value() && rows->size() == 1 && (*rows)[0].id == id);
    return rows && !rows->empty() ? (*rows)[0] : store::Sanction{};
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kNow * 1'000'000'000};
  std::optional<store::Store> view_;
  std::optional<ReportSource> source_;
};

TEST_F(ReportSourceTest, OwedReportsAreOfferedOrRefusedAsTheirRowAllows) {
  // Rows that are offered leave out state and detail, which are then empty strings and not looked
  // at.
  struct Case {
    const char* name;
    std::string value;
    std::string categories;
    std::string earlier;  // report state of an earlier ban of the value; "" none
    bool offered;
    std::string ip;             // when offered
    std::vector<int> ids;       // when offered
    bool again;                 // when offered
    std::string state, detail;  // when refused
  };
  const Case cases[] = {
      {"private address",
       "10.1.2.3",
       "18",
       "",
       false,
       "",
       {},
       false,
       "malformed",
       "address is not publicly routable — nothing to report"},
      {"link-local v6",
       "fe80::9",
       "18",
       "",
       false,
       "",
       {},
       false,
       "malformed",
       "address is not publicly routable — nothing to report"},
      {"mapped address", "::ffff:203.0.113.9", "22", "", true, "203.0.113.9", {22}, false},
      {"empty pieces skipped",
       "198.51.100.7",
       "brute-force,,ssh",
       "",
       true,
       "198.51.100.7",
       {18, 22},
       false},
      {"no categories",
       "198.51.100.8",
       "",
       "",
       false,
       "",
       {},
       false,
       "malformed",
       "stored categories unreadable: no categories"},
      {"reported before", "198.51.100.9", "18", "sent", true, "198.51.100.9", {18}, true},
      {"duplicate does not count",
       "198.51.100.10",
       "18",
       "duplicate",
       true,
       "198.51.100.10",
       {18},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.earlier.empty()) {
      // The earlier ban starts a day before kNow and is settled 400 seconds later, well before the
      // new ban's start at kNow - 600.
      const int64_t old = Ban(c.value, "18", 86400);
      ASSERT_TRUE(view_->SettleReport(old, c.earlier, "", 0, At(kNow - 86000)));
    }
    // Taken after the earlier ban is stored, so Owed reads past it and past the rows of former
    // cases, and sees just the ban added next.
    const int64_t before = *source_->LastID();
    // Stored canonical, then rewritten as a mapped row would read.
    const int64_t id = Ban(c.value.starts_with("::ffff:") ? "203.0.113.9" : c.value, c.categories);
    if (c.value.starts_with("::ffff:")) SetRaw(id, "value", c.value + "/128");
    ASSERT_EQ(*source_->LastID(), id);

    // Moves one second per case, so a refusal's report_at has to come from the clock at the time
    // of reading and cannot match kNow by chance.
    clock_.Advance(1'000'000'000);
    // The limit 0 does not mean an empty list: the offered cases expect their row from this same
    // call.
    auto owed = source_->Owed(before, 0);
    ASSERT_TRUE(owed.has_value()) << owed.error().message();
    const store::Sanction row = Row(id);
    if (!c.offered) {
      EXPECT_TRUE(owed->empty());
      EXPECT_EQ(row.report_state, c.state);
      EXPECT_EQ(row.report_detail, c.detail);
      EXPECT_EQ(row.report_score, 0);
      EXPECT_EQ(row.report_at, At(clock_.NowUnixSeconds()));
      // Asks again from the same mark. The row would still be in range, so its absence shows that
      // the refusal was stored.
      auto again = source_->Owed(before, 0);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(again->empty()) << "a refused row is never offered again";
      continue;
    }
    ASSERT_EQ(owed->size(), 1u);
    const report::Owed& o = (*owed)[0];
    EXPECT_EQ(o.id, id);
    EXPECT_EQ(o.ip.ToString(), c.ip);
    std::vector<int> ids;
    // Compares ids because stored categories may be names: "brute-force,,ssh" reads as 18 and 22,
    // with the empty piece between the commas dropped.
    for (const report::Category& cat : o.categories) ids.push_back(cat.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(o.again, c.again);
    EXPECT_EQ(o.rule, "ssh-auth");
    EXPECT_EQ(o.comment, "ssh-auth: tried root");
    // The ban's start, untouched by the clock's steps.
    EXPECT_EQ(o.at, At(kNow - 600));
    // Owed leaves renewed_at at its default; Renewed is the call that fills it.
    EXPECT_EQ(o.renewed_at, report::Time{});
    EXPECT_FALSE(o.skip);
    EXPECT_EQ(row.report_state, "") << "an offered report stays owed";
  }
}

TEST_F(ReportSourceTest, RenewalsCarryTheirReopeningAndTheLastHit) {
  const int64_t seen = Ban("198.51.100.20", "18");
  const int64_t quiet = Ban("198.51.100.21", "18");
  const int64_t unroutable = Ban("192.168.4.4", "18");
  // Each report is settled as sent first, so that the renewal below has a finished report to
  // reopen.
  for (int64_t id : {seen, quiet, unroutable}) {
    ASSERT_TRUE(view_->SettleReport(id, "sent", "", 10, At(kNow - 500)));
  }
  // The offender of `seen` came back at 10:42; both reports reopened.
  ASSERT_TRUE(view_->NoteHits(seen, 3, At(kNow - 4680)));
  for (int64_t id : {unroutable, seen, quiet}) {
    auto renewed = view_->RenewReport(id, At(kNow - 100), At(kNow - 60));
    ASSERT_TRUE(renewed.has_value() && *renewed);
  }
  // The mark lies 60 seconds before the shared renewal time, so all three rows come after it.
  // Since that time is equal for all, it cannot be what puts seen before quiet.
  auto list = source_->Renewed(report::RenewalMark{At(kNow - 120), 0}, 0);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u) << "the unroutable one is refused";
  EXPECT_EQ((*list)[0].id, seen);
  // The last hit replaces the ban's start, which was kNow - 600.
  EXPECT_EQ((*list)[0].at, At(kNow - 4680));
  EXPECT_EQ((*list)[0].renewed_at, At(kNow - 60));
  EXPECT_EQ((*list)[1].id, quiet);
  EXPECT_EQ((*list)[1].at, At(kNow - 600)) << "no hit recorded: the ban's start";
  EXPECT_EQ((*list)[1].renewed_at, At(kNow - 60));
  // Reading the renewals also settles the refused row, replacing its earlier "sent".
  EXPECT_EQ(Row(unroutable).report_state, "malformed");
}

TEST_F(ReportSourceTest, SettleStoresTheOutcomeAsAReportState) {
  struct Case {
    const char* outcome;
    const char* state;
  };
  // The last case is a word the source does not know, which shows that "sent" is the fallback and
  // not a match on "accepted".
  const Case cases[] = {
      {"accepted", "sent"},       {"duplicate", "duplicate"},
      {"malformed", "malformed"}, {"unauthorized", "unauthorized"},
      {"something new", "sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    const int64_t id = Ban("198.51.100.30", "18");
    // The time differs from the fake clock's kNow, so the check of report_at below shows that
    // Settle stores the caller's time and not its own.
    ASSERT_TRUE(source_->Settle(id, c.outcome, "the service said so", 87, At(kNow + 5)));
    const store::Sanction row = Row(id);
    EXPECT_EQ(row.report_state, c.state);
    EXPECT_EQ(row.report_detail, "the service said so");
    EXPECT_EQ(row.report_score, 87);
    EXPECT_EQ(row.report_at, At(kNow + 5));
  }
}

}  // namespace
}  // namespace korvantile::agent
