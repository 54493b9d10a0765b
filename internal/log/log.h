// The structured logging facility: a call names a level, a message and an
// ordered list of attributes (key and value); a Handler turns each record into
// output. Every part of the system logs through a Logger; platform code that
// has no logger of its own writes through the process-wide Default().
//
// Levels are signed integers with four named points (kDebug -4, kInfo 0,
// kWarn 4, kError 8); a handler may take any level in between. A Logger asks
// its handler Enabled() before it builds a record, so a disabled level costs
// one virtual call and nothing else.
//
// Thread safety: Logger is a small value, safe to copy and to use from any
// thread as long as its handler is (every handler here is). SetDefault and
// Default may race with each other and with logging.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::log {

using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

// One attribute value, kept as its text: the text of a value is the text
// verbatim, integers in decimal, a double in its shortest form (exponent form
// below 1e-4 and from 1e6 on, as 1e+06 or 1.5e-05), booleans "true"/"false",
// an error its message and an address or prefix its usual text.
class Value {
 public:
  Value() = default;
  Value(std::string_view s) : text_(s) {}
  Value(const std::string& s) : text_(s) {}
  Value(std::string&& s) : text_(std::move(s)) {}
  Value(const char* s) : text_(s) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  Value(int v) : text_(std::to_string(v)) {}
  Value(long v) : text_(std::to_string(v)) {}
  Value(long long v) : text_(std::to_string(v)) {}
  Value(unsigned v) : text_(std::to_string(v)) {}
  Value(unsigned long v) : text_(std::to_string(v)) {}
  Value(unsigned long long v) : text_(std::to_string(v)) {}
  Value(double v);
  Value(const errors::Error& err) : text_(err.message()) {}
  Value(const netaddr::Addr& a) : text_(a.ToString()) {}
  Value(const netaddr::Prefix& p) : text_(p.ToString()) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Receives records. Handle is called only for levels Enabled gives true for.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual errors::Status Handle(const Record& record) = 0;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }
  // Builds a record stamped now and hands it to the handler; the handler's
  // error is dropped (a log line that cannot be written is not a fault of
  // the caller).
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view message, std::vector<Attr> attrs) const;

  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(kDebug, m, a); }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(kInfo, m, a); }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(kWarn, m, a); }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(kError, m, a); }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger; until SetDefault it writes INFO and above to
// standard error as "LEVEL message key=value ...".
Logger Default();
void SetDefault(Logger logger);

// The text of a double as a log value (see Value).
std::string FormatDouble(double v);

// A handler that keeps every record in memory, for tests and for callers that
// collect messages to log later.
// The text of the record's attribute key; "<none>" when it has none, so a
// test comparing it says what was missing.
std::string AttrText(const Record& r, std::string_view key);

class MemoryHandler : public Handler {
 public:
  explicit MemoryHandler(Level level = kDebug) : level_(level) {}
  bool Enabled(Level level) const override { return level >= level_; }
  errors::Status Handle(const Record& record) override;
  std::vector<Record> Records() const;
  // The records with this message, in order.
  std::vector<Record> WithMessage(std::string_view message) const;

 private:
  Level level_;
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

}  // namespace korvantile::log
