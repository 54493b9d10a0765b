#include "internal/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvantile::errors {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  Error base("disk full", Code::kIO);
  Error wrapped = Wrap(Wrap(base, "add sanction"), "store");
  EXPECT_EQ(wrapped.message(), "store: add sanction: disk full");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "add sanction: disk full");
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->message(), "disk full");
  EXPECT_TRUE(wrapped.Is(Code::kIO));
}

TEST(Error, FromErrnoMapsCodes) {
  struct Case {
    int err;
    Code code;
  };
  for (const Case& c : {Case{ENOENT, Code::kNotFound}, Case{EACCES, Code::kPermission},
                        Case{EEXIST, Code::kExists}, Case{EIO, Code::kIO}}) {
    Error e = Wrap(Error::FromErrno("open x", c.err), "read");
    EXPECT_EQ(e.code(), c.code) << c.err;
    EXPECT_EQ(e.Errno(), c.err);
    EXPECT_TRUE(e.message().starts_with("read: open x: ")) << e.message();
  }
}

TEST(Error, ResultCarriesFailure) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail("negative", Code::kInvalid);
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  auto bad = parse(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "negative");
  EXPECT_TRUE(bad.error().Is(Code::kInvalid));
}

}  // namespace
}  // namespace korvantile::errors
