/*
 * Checks the reading of list files by writing real ones into a temporary directory and loading
 * them with LoadFile or Load. ListText puts a header with a matching digest on a body, so a case
 * that expects a later fault is not stopped by the hash check first. Refusals are compared by
 * their full message, so a change of wording in the reader fails these tests as well. Lists that
 * load are compared as prefix texts, which shows both their order and their normal form.
 */
#include "internal/feed/list.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "internal/feed/list_testing.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::feed {
namespace {

std::string Sha(std::string_view body) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// A list file with a header that matches its body.
std::string ListText(std::string_view body, int entries) {
  // The digest covers the body alone, not the header line. The count comes from the caller and is
  // not derived from the body, so a case can declare a wrong one.
  return fmt::format("# korvantile list entries={} sha256={}\n{}", entries, Sha(body), body);
}

using testing::Texts;

TEST(LoadFileTest, RefusesWhatIsMalformed) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string want;
  };
  // Six lines but three entries: the two comments and the blank line must not count towards the
  // header's number.
  const std::string body3 = "203.0.113.0/24\n# c\n\n198.51.100.7\n# d\n198.51.100.8\n";
  const Case cases[] = {
      {"upper case name", "Spam.set", ListText(body3, 3),
       "list name \"Spam\": letters, digits, dots, dashes"},
      {"header without blank", "a.set", "# korvantile list\n1.1.1.1\n", "no header line"},
      {"no line end", "a.set", "# korvantile list entries=0", "no header line"},
      {"no digest", "a.set", "# korvantile list entries=1\n1.1.1.1\n",
       "the body's hash is not the header's — truncated or tampered with"},
      {"changed byte", "a.set",
       fmt::format("# korvantile list entries=1 sha256={}\n1.1.1.2\n", Sha("1.1.1.1\n")),
       "the body's hash is not the header's — truncated or tampered with"},
      {"count", "a.set", ListText(body3, 4), "3 entries, the header says 4"},
      {"bad number counts as 0", "a.set",
       fmt::format("# korvantile list entries=x3 sha256={}\n1.1.1.1\n", Sha("1.1.1.1\n")),
       "1 entries, the header says 0"},
      {"not a value", "a.set", ListText("1.1.1.1\nnot-an-address\n", 2),
       "line 3: \"not-an-address\" is not an address or a range"},
      {"long line", "a.set", ListText(std::string(128, '1').append("\n"), 1),
       "line 2: longer than 127 characters"},
  };
  // Each case gets its own directory because most of them reuse the name a.set.
  for (const auto& c : cases) {
    testutil::TempDir dir;
    dir.Write(c.file, c.content);
    auto feed = LoadFile(dir.File(c.file));
    ASSERT_FALSE(feed.has_value()) << c.name;
    EXPECT_EQ(feed.error().message(), c.want) << c.name;
  }
}

TEST(LoadFileTest, OnlyPublicAddresses) {
  for (const char* entry :
       {"10.0.0.1", "192.168.1.0/24", "100.64.1.1", "0.0.0.0/8", "169.254.0.1", "127.0.0.1",
        "224.0.0.1", "255.255.255.255", "::1", "fe80::1", "fd00::1", "ff02::1", "::",
        // Ranges that begin with a public address and hold private,
        // multicast or mapped private space.
        "128.0.0.0/1", "8.0.0.0/6", "172.0.0.0/8", "192.0.0.0/5", "fc00::/6",
        "::ffff:192.168.0.0/112", "::2/64"}) {
    testutil::TempDir dir;
    dir.Write("a.set", ListText(fmt::format("{}\n", entry), 1));
    auto feed = LoadFile(dir.File("a.set"));
    ASSERT_FALSE(feed.has_value()) << entry;
    EXPECT_EQ(feed.error().message(), fmt::format("line 2: {} is not a public address", entry));
  }
  testutil::TempDir dir;
  dir.Write("a.set", ListText("8.0.0.0/7\r\n  2001:db8::1  \n", 2));
  auto feed = LoadFile(dir.File("a.set"));
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  EXPECT_EQ(Texts(feed->entries), (std::vector<std::string>{"8.0.0.0/7", "2001:db8::1/128"}));
}

TEST(LoadFileTest, SortsAndDropsDuplicatesAfterCounting) {
  testutil::TempDir dir;
  // The header says 3 because duplicates count as written; the bare address and its /32 form are
  // one prefix, so two entries remain.
  dir.Write("bad-hosts.old.set",
            ListText("203.0.113.0/24\n198.51.100.7\n198.51.100.7/32\n# note\n\n", 3));
  auto feed = LoadFile(dir.File("bad-hosts.old.set"));
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  EXPECT_EQ(feed->name, "bad-hosts.old");
  EXPECT_EQ(feed->set, "bad_hosts_old");
  EXPECT_EQ(Texts(feed->entries), (std::vector<std::string>{"198.51.100.7/32", "203.0.113.0/24"}));
}

TEST(LoadTest, RefusedFilesAndCollidingNamesAreLeftOut) {
  testutil::TempDir dir;
  // Both a-b and a.b become a_b. The first in file-name order keeps the identifier, and "-" sorts
  // before ".".
  dir.Write("lists/a-b.set", ListText("1.1.1.1\n", 1));
  dir.Write("lists/a.b.set", ListText("1.1.1.2\n", 1));
  dir.Write("lists/broken.set", "junk");
  dir.Write("lists/c.set", ListText("1.1.1.3\n", 1));
  dir.Write("lists/readme.txt", "not a list");
  auto loaded = Load(dir.path());
  std::vector<std::string> names;
  for (const auto& f : loaded.feeds) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-b", "c"}));
  std::vector<std::string> errors;
  for (const auto& e : loaded.errors) errors.push_back(e.message());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "a.b: its name collapses to the same identifier as a-b — left out",
                        "broken.set: no header line"}));

  // A bundle without a "lists" folder gives an empty result, not an error.
  testutil::TempDir empty;
  auto none = Load(empty.path());
  EXPECT_TRUE(none.feeds.empty());
  EXPECT_TRUE(none.errors.empty());
  EXPECT_EQ(FeedSet(std::string(50, 'x').append(".y")), std::string(40, 'x'));
}

}  // namespace
}  // namespace korvantile::feed
