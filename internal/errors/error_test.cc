/*
 * Checks that messages, codes and details survive wrapping, that errno values map to codes, and
 * that a Result hands its failure to the caller. Most cases wrap an error first, so that an answer
 * has to come from a cause and not from the outermost error.
 */
#include "internal/errors/error.h"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvantile::errors {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  Error base("disk full", Code::kIO);
  // The last prefix added reads first, and the chain is three errors long with base's copy
  // innermost.
  Error wrapped = Wrap(Wrap(base, "add sanction"), "store");
  EXPECT_EQ(wrapped.message(), "store: add sanction: disk full");
  // An assertion rather than an expectation: the next line dereferences the pointer.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "add sanction: disk full");
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->message(), "disk full");
  // Neither wrap has a code of its own, so kIO is found two causes down.
  EXPECT_TRUE(wrapped.Is(Code::kIO));
}

TEST(Error, FromErrnoMapsCodes) {
  struct Case {
    int err;
    Code code;
  };
  // EIO has no case in the mapping and covers its default.
  for (const Case& c : {Case{ENOENT, Code::kNotFound}, Case{EACCES, Code::kPermission},
                        Case{EEXIST, Code::kExists}, Case{EIO, Code::kIO}}) {
    Error e = Wrap(Error::FromErrno("open x", c.err), "read");
    EXPECT_EQ(e.code(), c.code) << c.err;
    EXPECT_EQ(e.Errno(), c.err);
    // Only the start is compared, as the text from strerror depends on the platform.
    EXPECT_TRUE(e.message().starts_with("read: open x: ")) << e.message();
  }
}

TEST(Error, DetailsAreReadThroughEveryWrap) {
  const Error exit_status("program exited with status 3", Code::kUnknown, {Domain::kExit, 3});
  const Error http("controller answered 503", Code::kBusy, {Domain::kHttp, 503});
  // An HTTP failure whose cause is a lower-level errno failure.
  const Error http_over_errno("sync: 502", Error("sync: 502", Error::FromErrno("recv", EPIPE)));
  struct Case {
    std::string name;
    Error err;
    Domain domain;
    std::optional<int64_t> want;
  };
  // A domain must match exactly: asking the 503 chain for kErrno gives nullopt, not 503. With
  // EPIPE the walk passes two errors without a detail first.
  const Case cases[] = {
      {"exit status through two wraps", Wrap(Wrap(exit_status, "hook"), "agent"), Domain::kExit, 3},
      {"http status", Wrap(http, "controller"), Domain::kHttp, 503},
      {"a domain the chain lacks", Wrap(http, "controller"), Domain::kErrno, std::nullopt},
      {"errno below another error", http_over_errno, Domain::kErrno, EPIPE},
      {"no detail at all", Wrap(Error("plain"), "x"), Domain::kHttp, std::nullopt},
      {"SQLite result code", Wrap(Error("locked", Code::kBusy, {Domain::kSqlite, 517}), "store"),
       Domain::kSqlite, 517},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.DetailOf(c.domain), c.want) << c.name;
  }
  // The error's own detail is only its own; a wrap has none.
  EXPECT_EQ(Wrap(Error::FromErrno("open", ENOENT), "read").detail().domain, Domain::kNone);
  EXPECT_EQ(Error::FromErrno("open", ENOENT).detail().value, ENOENT);
}

TEST(Error, ResultCarriesFailure) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail("negative", Code::kInvalid);
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  auto bad = parse(-1);
  // Calling error() on a result that holds a value is undefined, so the test stops here if parse
  // succeeded.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "negative");
  EXPECT_TRUE(bad.error().Is(Code::kInvalid));
}

}  // namespace
}  // namespace korvantile::errors
