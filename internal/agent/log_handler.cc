#include "internal/agent/log_handler.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/text/printable.h"
#include "internal/text/quote.h"

namespace korvantile::agent {
namespace {

// Width of the hits column; longer counts are written whole.
constexpr size_t kHitsWidth = 4;

void AppendTime(std::string* out, std::chrono::system_clock::time_point t) {
  // A flood logs thousands of lines a second: the local time of the last
  // second a thread wrote is kept, and made again only for another second.
  struct Stamp {
    time_t secs = -1;
    char text[32];
    size_t size = 0;
  };
  thread_local Stamp last;
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != last.secs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    const int n = std::snprintf(last.text, sizeof last.text, "%04d-%02d-%02d %02d:%02d:%02d ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
    last.size = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof last.text) - 1));
    last.secs = secs;
  }
  out->append(last.text, last.size);
}

// A value is quoted when it holds a blank, a tab, a double quote, or
// anything the printable filter would change: a control character, DEL, a
// C1 or bidirectional control, or bytes that are not valid UTF-8. Quoting
// then writes those as escapes.
bool NeedsQuotes(std::string_view v) {
  for (unsigned char c : v) {
    if (c == ' ' || c == '\t' || c == '"') return true;
  }
  return !text::IsPrintable(v);
}

}  // namespace

std::string_view LevelWord(log::Level level) {
  if (level < 0) return "DEBUG";
  if (level < 4) return "INFO ";
  if (level < 8) return "WARN ";
  return "ERROR";
}

void AppendQuotedValue(std::string* out, std::string_view value) {
  if (NeedsQuotes(value)) {
    text::AppendQuoted(out, value);
  } else {
    out->append(value);
  }
}

std::string Handler::Format(const log::Record& record) {
  std::string line;
  line.reserve(128 + record.message.size());
  AppendTime(&line, record.time);
  line += LevelWord(record.level);

  std::string_view hits, rule, action, target, dur;
  std::string rest;
  size_t target_at = 0;  // where in rest a target goes on a message line
  for (const log::Attr& a : record.attrs) {
    const std::string& v = a.value.text();
    if (a.key == "hits") {
      hits = v;
    } else if (a.key == "rule") {
      rule = v;
    } else if (a.key == "action") {
      action = v;
    } else if (a.key == "target") {
      target = v;
      target_at = rest.size();
    } else if (a.key == "for") {
      dur = v;
    } else {
      rest += ' ';
      rest += a.key;
      rest += '=';
      AppendQuotedValue(&rest, v);
    }
  }
  if (!target.empty() && !action.empty()) {
    line += ' ';
    if (hits.size() < kHitsWidth) line.append(kHitsWidth - hits.size(), ' ');
    text::AppendPrintable(&line, hits);
    for (std::string_view col : {rule, action, target}) {
      line += ' ';
      text::AppendPrintable(&line, col);
    }
    if (!dur.empty()) {
      line += ' ';
      text::AppendPrintable(&line, dur);
    }
    // A warning or an error says what went wrong, after its columns.
    if (record.level >= log::kWarn) {
      line += ' ';
      text::AppendPrintable(&line, record.message);
    }
  } else {
    line += ' ';
    text::AppendPrintable(&line, record.message);
    if (!target.empty()) {
      std::string attr = " target=";
      AppendQuotedValue(&attr, target);
      rest.insert(target_at, attr);
    }
  }
  line += rest;
  line += '\n';
  return line;
}

errors::Status Handler::Handle(const log::Record& record) {
  std::string line = Format(record);
  std::lock_guard lock(*mu_);
  return w_.Write(line);
}

std::string Human(int64_t nanos) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
  int64_t unit = kSecond;
  char letter = 's';
  if (nanos >= kDay) {
    unit = kDay, letter = 'd';
  } else if (nanos >= kHour) {
    unit = kHour, letter = 'h';
  } else if (nanos >= kMinute) {
    unit = kMinute, letter = 'm';
  }
  const double value = static_cast<double>(nanos / unit) +
                       static_cast<double>(nanos % unit) / static_cast<double>(unit);
  // As printf's "%.1f" writes it (to_chars rounds the same way), without
  // its cost: a flood logs one such duration a ban.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  std::string s(buf, written.ec == std::errc() ? written.ptr : buf);
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  s += letter;
  return s;
}

}  // namespace korvantile::agent
