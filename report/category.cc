/*
 * Holds the fixed category table and turns operators' text into entries of it and entries back
 * into text. ParseCategoryList cuts a list into pieces and hands each to ParseCategory, which
 * tries the names first and then the numbers; an unknown word is answered with the list from
 * CategoryNames. Nothing here changes after compilation, and the views in a returned Category
 * point at string literals, so copies stay valid.
 */
#include "report/category.h"

#include <algorithm>
#include <array>

#include "internal/text/number.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::report {
namespace {

// Entry i must carry id i + 1, because ParseCategory finds a number by position. Names must be
// lower case, as they are compared with lower-cased input.
constexpr std::array<Category, 23> kCategories = {{
    {1, "dns-compromise", "altering DNS records to redirect improperly"},
    {2, "dns-poisoning", "falsifying domain server cache"},
    {3, "fraud-orders", "fraudulent orders"},
    {4, "ddos", "participating in a distributed denial of service, usually as part of a botnet"},
    {5, "ftp-brute-force", "brute-force attempts against an FTP service"},
    {6, "ping-of-death", "oversized IP packet"},
    {7, "phishing", "phishing websites or email"},
    {8, "fraud-voip", "VoIP fraud"},
    {9, "open-proxy", "open proxy, open relay, or Tor exit node"},
    {10, "web-spam", "comment, forum, referer or other CMS spam"},
    {11, "email-spam", "spam content, infected attachments, phishing email"},
    {12, "blog-spam", "CMS blog comment spam"},
    {13, "vpn-ip", "VPN-related activity"},
    {14, "port-scan", "scanning for open ports and vulnerable services"},
    {15, "hacking", "hacking attempts"},
    {16, "sql-injection", "attempts at SQL injection"},
    {17, "spoofing", "email sender spoofing"},
    {18, "brute-force",
     "credential brute-force against logins and services — SSH, FTP, SIP, SMTP, RDP"},
    {19, "bad-web-bot",
     "scraping, crawlers ignoring robots.txt, user-agent spoofing, excessive requests"},
    {20, "exploited-host",
     "host likely infected and used for other attacks; combine with what it did"},
    {21, "web-app-attack",
     "probing or exploiting web applications — a CMS, a store, phpMyAdmin, plugins"},
    {22, "ssh", "SSH abuse; combine with a more specific category"},
    {23, "iot-targeted", "abuse aimed at an IoT device"},
}};

}  // namespace

std::span<const Category> Categories() { return kCategories; }

// Stops at the first bad piece and drops what was parsed before it. Order and duplicates are kept:
// "22,,18,22" gives 22, 18, 22. A piece of blanks is not empty here, so "18, ,22" fails in
// ParseCategory.
errors::Result<std::vector<Category>> ParseCategoryList(std::string_view text) {
  if (text.empty()) return errors::Fail("no categories");
  std::vector<Category> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) continue;
    auto c = ParseCategory(piece);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(*c);
  }
  return out;
}

std::string CategoryNames() {
  std::vector<std::string_view> names;
  for (const Category& c : kCategories) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  std::string out = "one of: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

errors::Result<Category> ParseCategory(std::string_view text) {
  const std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return errors::Fail("empty report category", errors::Code::kInvalid);
  const std::string lower = text::ToLowerASCII(trimmed);
  for (const Category& c : kCategories) {
    if (c.name == lower) return c;
  }
  std::optional<int64_t> number = text::ParseInt(trimmed);
  if (!number) {
    return errors::Fail("unknown report category " + text::Quote(trimmed) + " — " + CategoryNames(),
                        errors::Code::kInvalid);
  }
  // The range is checked on the signed 64-bit value before the cast; 0 or -1 would otherwise
  // become a huge index. In range, 18 reads kCategories[17].
  if (*number >= 1 && *number <= static_cast<int64_t>(kCategories.size())) {
    return kCategories[static_cast<size_t>(*number - 1)];
  }
  return errors::Fail(
      "report category " + std::to_string(*number) + " is not one AbuseIPDB defines (1-23)",
      errors::Code::kInvalid);
}

std::string IDs(const std::vector<Category>& categories) {
  std::string out;
  for (const Category& c : categories) {
    if (!out.empty()) out += ',';
    out += std::to_string(c.id);
  }
  return out;
}

}  // namespace korvantile::report
