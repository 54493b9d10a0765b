// TzForTest sets the process's TZ for its own life and puts the old value
// back at its end, so that a test reads stamps in a zone of its choosing.
// Zone rules written out in full ("CET-1CEST,M3.5.0,M10.5.0/3") need no
// zone files. Test-only; TZ is the process's, so not for tests that run
// threads reading the local zone meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace korvantile::timefmt {

class TzForTest {
 public:
  explicit TzForTest(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzForTest() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzForTest(const TzForTest&) = delete;
  TzForTest& operator=(const TzForTest&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// Berlin, Sydney and Tokyo as rules.
inline constexpr const char* kBerlinRules = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kSydneyRules = "AEST-10AEDT,M10.1.0,M4.1.0/3";
inline constexpr const char* kTokyoRules = "JST-9";

}  // namespace korvantile::timefmt
