/*
 * Carries a log call to its handler: the level is checked, the record is stamped with the current
 * time and passed on, and the handler's result is discarded. The process-wide logger sits in one
 * slot under a mutex and prints to standard error until it is replaced. MemoryHandler instead
 * appends records under its own mutex and hands out copies, so a caller can read them while others
 * log.
 */
#include "internal/log/log.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace korvantile::log {
namespace {

// The handler behind Default() before a program installs its own: one plain
// line per record on standard error.
class StderrHandler : public Handler {
 public:
  bool Enabled(Level level) const override { return level >= kInfo; }
  errors::Status Handle(const Record& r) override {
    std::string line = r.level >= kError ? "ERROR " : r.level >= kWarn ? "WARN " : "INFO ";
    line += r.message;
    for (const Attr& a : r.attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      line += a.value.text();
    }
    line += '\n';
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
      return errors::Fail(errors::Error::FromErrno("log: write", errno));
    }
    return {};
  }
};

std::mutex default_mu;
Logger& DefaultSlot() {
  // Never deleted, so code that still logs while static objects are destroyed finds a live logger.
  // Callers hold default_mu.
  static Logger* slot = new Logger(std::make_shared<StderrHandler>());
  return *slot;
}

}  // namespace

std::string FormatDouble(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf, nan
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  // The exponent of the shortest scientific text picks the form: 123456 gives "1.23456e+05",
  // exponent 5, and is printed again as "123456", while 1e6 has exponent 6 and stays "1e+06".
  if (exponent < -4 || exponent >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

Value::Value(double v) : text_(FormatDouble(v)) {}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  // Checked before the list is copied into a vector, so a disabled level allocates nothing here.
  if (!Enabled(level)) return;
  Log(level, message, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs)};
  (void)handler_->Handle(r);
}

Logger Default() {
  std::lock_guard lock(default_mu);
  // The copy shares ownership of the handler, which therefore outlives a SetDefault that replaces
  // it meanwhile.
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

errors::Status MemoryHandler::Handle(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
  return {};
}

std::vector<Record> MemoryHandler::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> MemoryHandler::WithMessage(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const Record& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

std::string AttrText(const Record& r, std::string_view key) {
  for (const Attr& a : r.attrs) {
    if (a.key == key) return a.value.text();
  }
  return "<none>";
}

}  // namespace korvantile::log
