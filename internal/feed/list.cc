/*
 * Reads published address lists from disk, taking a file as a whole or refusing it. Load walks the
 * "lists" directory of a bundle and gives each ".set" file to LoadFile, which takes the list's
 * name from the file name and passes the content to ParseList. There the header's hash must match
 * the body before a line of it is parsed, and its entry count must match afterwards. A refused
 * file becomes an error beside the feeds that did load. Covering runs Load anew on each call to
 * name the lists that contain an address.
 */
#include "internal/feed/list.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/file/file.h"
#include "internal/file/path.h"
#include "internal/netaddr/routable.h"
#include "internal/store/sanction_value.h"

namespace korvantile::feed {
namespace {

constexpr std::string_view kHeader = "# korvantile list ";
constexpr std::size_t kSetLength = 40;
// The largest file worth reading: every entry at its longest line.
constexpr std::size_t kMaxFile = kMaxEntries * (kMaxLine + 2) + 4096;

// Returns a view into `s`, so it lives no longer than the caller's text. Once a non-blank is found
// the search from the end cannot fail.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Takes 1 to 64 characters, starting with a lowercase letter or digit. Uppercase letters, blanks
// and a leading dot or dash are refused.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// Writes lowercase digits, and ParseList compares text with text, so a header with the same hash
// in uppercase does not match.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}


}  // namespace

// Turns "spam.v1" into "spam_v1". Different names can give the same result, as "a.b" and "a-b" do,
// or two names alike in their first 40 characters; Load checks for that.
std::string FeedSet(std::string_view name) {
  std::string set;
  for (char c : name.substr(0, kSetLength)) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    set += keep ? c : '_';
  }
  return set;
}


void SortPrefixes(std::vector<netaddr::Prefix>& prefixes) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
}

errors::Result<Feed> LoadFile(const std::string& path) {
  // With no slash in the path rfind gives npos, and adding 1 wraps to 0, so the whole path is the
  // base name.
  std::string base = path.substr(path.rfind('/') + 1);
  std::string name = base.ends_with(".set") ? base.substr(0, base.size() - 4) : base;
  if (!ValidName(name)) {
    return errors::Fail(fmt::format("list name \"{}\": letters, digits, dots, dashes", name),
                        errors::Code::kInvalid);
  }
  auto content = file::ReadFile(path, kMaxFile);
  if (!content) return errors::Fail(std::move(content.error()));
  return ParseList(name, *content);
}

errors::Result<Feed> ParseList(std::string_view name, std::string_view content) {
  auto nl = content.find('\n');
  if (nl == std::string_view::npos || !content.starts_with(kHeader)) {
    return errors::Fail("no header line", errors::Code::kInvalid);
  }
  // The prefix holds no newline and was just found at the start, so `nl` lies at or after its end
  // and the length cannot wrap.
  std::string_view header = content.substr(kHeader.size(), nl - kHeader.size());
  std::string_view body = content.substr(nl + 1);
  long long declared = 0;
  std::string hash;
  while (!header.empty()) {
    auto start = header.find_first_not_of(" \t\r\v\f");
    if (start == std::string_view::npos) break;
    header.remove_prefix(start);
    auto end = header.find_first_of(" \t\r\v\f");
    std::string_view field = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end);
    if (field.starts_with("entries=")) {
      std::string_view digits = field.substr(8);
      long long v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // A number that does not parse to its last character, such as "12x", counts as 0 and so fits
      // only a list without entries, the same as a missing field.
      declared = (ec == std::errc() && p == digits.data() + digits.size()) ? v : 0;
    } else if (field.starts_with("sha256=")) {
      hash = std::string(field.substr(7));
    }
  }
  // The hash covers the exact bytes after the first newline, comments and line ends included, so
  // even a change from LF to CRLF is refused.
  if (hash.empty() || hash != Sha256Hex(body)) {
    return errors::Fail("the body's hash is not the header's — truncated or tampered with",
                        errors::Code::kInvalid);
  }
  Feed feed;
  feed.name = std::string(name);
  feed.set = FeedSet(name);
  feed.hash = hash;
  std::size_t line_no = 1;
  while (!body.empty()) {
    auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // The last line may lack its newline; then everything left is taken and the loop ends.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return errors::Fail(fmt::format("line {}: longer than {} characters", line_no, kMaxLine),
                          errors::Code::kInvalid);
    }
    std::string_view entry = Trim(line);
    if (entry.empty() || entry.starts_with('#')) continue;
    if (feed.entries.size() + 1 > kMaxEntries) {
      return errors::Fail(fmt::format("more than {} entries", kMaxEntries), errors::Code::kInvalid);
    }
    auto value = store::ParseValue(entry);
    if (!value) {
      return errors::Fail(fmt::format("line {}: {}", line_no, value.error().message()),
                          errors::Code::kInvalid);
    }
    // One entry that is not public refuses the whole list, not just that line.
    if (!netaddr::IsPubliclyRoutable(*value)) {
      return errors::Fail(fmt::format("line {}: {} is not a public address", line_no, entry),
                          errors::Code::kInvalid);
    }
    feed.entries.push_back(*value);
  }
  // Compared before SortPrefixes removes duplicates, so the header has to count repeated lines
  // too.
  if (static_cast<long long>(feed.entries.size()) != declared) {
    return errors::Fail(
        fmt::format("{} entries, the header says {}", feed.entries.size(), declared),
        errors::Code::kInvalid);
  }
  SortPrefixes(feed.entries);
  return feed;
}

Loaded Load(const std::string& bundle_dir) {
  Loaded out;
  std::string dir = file::JoinPath(bundle_dir, "lists");
  auto names = file::ListNames(dir);
  if (!names) {
    out.errors.push_back(std::move(names.error()));
    return out;
  }
  std::map<std::string, std::string> taken;  // set identifier -> list name
  for (const auto& base : *names) {
    // A file called just ".set" has no name left and is passed over without an error.
    if (!base.ends_with(".set") || base.size() <= 4) continue;
    auto feed = LoadFile(file::JoinPath(dir, base));
    if (!feed) {
      out.errors.push_back(errors::Wrap(std::move(feed.error()), base));
      continue;
    }
    // The first list to claim an identifier keeps it, in the order ListNames gives; a later one is
    // reported and left out.
    auto [it, fresh] = taken.emplace(feed->set, feed->name);
    if (!fresh) {
      out.errors.push_back(errors::Error(
          fmt::format("{}: its name collapses to the same identifier as {} — left out", feed->name,
                      it->second)));
      continue;
    }
    out.feeds.push_back(std::move(*feed));
  }
  return out;
}

std::vector<std::string> Covering(const std::string& bundle_dir, netaddr::Addr address) {
  std::vector<std::string> names;
  // The loop keeps the temporary Loaded alive until it ends. Its errors are not looked at, so a
  // list that failed to load is absent from the answer.
  for (const Feed& feed : Load(bundle_dir).feeds) {
    for (const netaddr::Prefix& entry : feed.entries) {
      if (entry.Contains(address)) {
        names.push_back(feed.name);
        // One matching entry is enough, so a list is named once however many of its entries hold
        // the address.
        break;
      }
    }
  }
  return names;
}

}  // namespace korvantile::feed
