#include "cmd/tavrik/output.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace korvantile::tavrik {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Whole seconds of ns, halves away from zero; no overflow at the ends.
int64_t RoundedSeconds(int64_t ns) {
  int64_t q = ns / kSecondNs;
  const int64_t r = ns % kSecondNs;
  if (r >= kSecondNs / 2) ++q;
  if (r <= -kSecondNs / 2) --q;
  return q;
}

// Writes text with each of its lines made printable.
void WritePrintable(std::FILE* f, std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string shown = Printable(text.substr(0, end));
    std::fwrite(shown.data(), 1, shown.size(), f);
    if (end == std::string_view::npos) return;
    std::fputc('\n', f);
    text.remove_prefix(end + 1);
  }
}

}  // namespace

void Output::Kv(std::string_view key, std::string_view value) {
  if (only_key_.empty()) {
    Print(fmt::format("{}\t{}\n", Printable(key), Printable(value)));
  } else if (only_key_ == key) {
    only_key_printed_ = true;
    Print(Printable(value) + "\n");
  }
}

void Output::Print(std::string_view text) const { WritePrintable(out_, text); }

void Output::Error(std::string_view text) const {
  std::fflush(out_);
  WritePrintable(err_, text);
}

std::string Compact(int64_t ns) {
  const int64_t s = RoundedSeconds(ns);
  if (s >= kDay) return fmt::format("{}d{}h", s / kDay, s % kDay / kHour);
  if (s >= kHour) return fmt::format("{}h{}m", s / kHour, s % kHour / kMinute);
  if (s >= kMinute) return fmt::format("{}m{}s", s / kMinute, s % kMinute);
  return fmt::format("{}s", s);
}

std::string Human(int64_t t_ns, int64_t now_ns) {
  // Moments far apart could overflow a plain subtraction.
  int64_t d = 0;
  if (__builtin_sub_overflow(t_ns, now_ns, &d)) d = t_ns < now_ns ? INT64_MIN : INT64_MAX;
  if (d < 0) return "expired";
  // Below a day in two units, the second left out when it is zero, so that
  // 5h59m left never reads as 5h; from a day on in whole days, the nearest:
  // a 365-day ban just made reads 365d.
  const int64_t day = kDay * kSecondNs;
  if (d >= day) return fmt::format("in {}d", d / day + (d % day >= day / 2 ? 1 : 0));
  const int64_t s = (d + kSecondNs / 2) / kSecondNs;
  const auto two = [](int64_t major, char a, int64_t minor, char b) {
    return minor == 0 ? fmt::format("in {}{}", major, a)
                      : fmt::format("in {}{}{}{}", major, a, minor, b);
  };
  if (s < kMinute) return fmt::format("in {}s", s);
  if (s < kHour) return two(s / kMinute, 'm', s % kMinute, 's');
  return two(s / kHour, 'h', s % kHour / kMinute, 'm');
}

std::string Ports(const std::vector<uint16_t>& ports) {
  if (ports.empty()) return "all";
  std::string out;
  for (uint16_t port : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(port);
  }
  return out;
}

std::string BytesH(int64_t n) {
  constexpr int64_t kKB = 1024;
  constexpr int64_t kMB = kKB * 1024;
  constexpr int64_t kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f}GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f}MB", static_cast<double>(n) / kMB);
  if (n >= kKB) return fmt::format("{:.1f}KB", static_cast<double>(n) / kKB);
  return fmt::format("{}B", n);
}

std::string RateN(double x) {
  if (x >= 1'000'000) return fmt::format("{:.1f}M", x / 1'000'000);
  if (x >= 10'000) return fmt::format("{:.0f}k", x / 1000);
  if (x >= 100) return fmt::format("{:.0f}", x);
  return fmt::format("{:.2f}", x);
}

std::string Rate(double a, double b, double c) {
  return RateN(a) + " " + RateN(b) + " " + RateN(c);
}

int64_t StateSize(const std::string& path) {
  int64_t total = 0;
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

}  // namespace korvantile::tavrik
