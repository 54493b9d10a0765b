/*
 * Cuts a byte stream into lines and turns each usable one into an Entry. Decode reads chunks and
 * gives them to Feed, which gathers a line in line_ across chunk borders; EndLine then has
 * DecodeLine parse it and either calls the callback or counts a skip. discarding_ carries an
 * overlong line from chunk to chunk until its newline.
 */
#include "internal/journal/decode.h"

#include <charconv>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace korvantile::journal {
namespace {

using Json = nlohmann::json;

constexpr int64_t kNanosPerMicro = 1000;

// Reads an optional string key into *out; false when it has another type.
bool OptionalString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  // A present key holding null also fails here; only an absent key leaves *out as it was.
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The message: a string, an array of byte values, or null.
bool Message(const Json& obj, std::string* out) {
  auto it = obj.find("MESSAGE");
  if (it == obj.end()) return false;
  // *out stays untouched, and it is empty because DecodeLine passes a new Entry.
  if (it->is_null()) return true;
  if (it->is_string()) {
    *out = it->get<std::string>();
    return true;
  }
  if (!it->is_array()) return false;
  out->reserve(it->size());
  for (const Json& b : *it) {
    if (!b.is_number_unsigned() && !b.is_number_integer()) return false;
    const int64_t v = b.get<int64_t>();
    // An unsigned number too large for int64_t turns negative in the conversion, so it is refused
    // here too.
    if (v < 0 || v > 255) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

bool Micros(const Json& obj, int64_t* nanos) {
  auto it = obj.find("__REALTIME_TIMESTAMP");
  if (it == obj.end() || !it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  int64_t micros = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, micros);
  // from_chars stops at the first character that is not part of the number, so "12x" leaves p
  // short of end. A leading minus is accepted.
  if (ec != std::errc() || p != end || s.empty() || s[0] == '+') return false;
  // Checked before multiplying: 9223372036854775 microseconds still fit as nanoseconds, one more
  // would overflow.
  if (micros > std::numeric_limits<int64_t>::max() / kNanosPerMicro ||
      micros < std::numeric_limits<int64_t>::min() / kNanosPerMicro) {
    return false;
  }
  *nanos = micros * kNanosPerMicro;
  return true;
}

}  // namespace

std::optional<Entry> DecodeLine(std::string_view line) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and fails
  // the next check.
  Json obj = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;
  Entry e;
  auto cursor = obj.find("__CURSOR");
  if (cursor == obj.end() || !cursor->is_string()) return std::nullopt;
  e.cursor = cursor->get<std::string>();
  if (e.cursor.empty()) return std::nullopt;
  if (!Micros(obj, &e.unix_nanos) || !Message(obj, &e.message)) return std::nullopt;
  if (!OptionalString(obj, "_SYSTEMD_UNIT", &e.unit) ||
      !OptionalString(obj, "SYSLOG_IDENTIFIER", &e.ident) || !OptionalString(obj, "_PID", &e.pid) ||
      !OptionalString(obj, "_HOSTNAME", &e.host)) {
    return std::nullopt;
  }
  return e;
}

Decoder::Decoder(EntryFn fn) : fn_(std::move(fn)) { line_.reserve(kInitialLineBuffer); }

errors::Status Decoder::Decode(const ReadFn& read) {
  std::string buf(kInitialLineBuffer, '\0');
  for (;;) {
    auto n = read(std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(errors::Wrap(n.error(), "read journal"));
    if (*n == 0) break;
    // Feed copies what it keeps, so buf can be reused for the next read.
    Feed(std::string_view(buf.data(), *n));
  }
  // line_ is empty while discarding, so the flag is needed to count an overlong last line. After a
  // read error this is not reached, and a partial line is dropped.
  if (!line_.empty() || discarding_) EndLine();
  return {};
}

void Decoder::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t take = nl == nullptr
                            ? bytes.size()
                            : static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
    if (!discarding_) {
      // Tested before appending, so line_ never holds more than kMaxLineBytes + 1 bytes.
      if (line_.size() + take > kMaxLineBytes + 1) {  // + 1: a carriage return to drop
        discarding_ = true;
        line_.clear();
      } else {
        line_.append(bytes.substr(0, take));
      }
    }
    if (nl == nullptr) return;
    EndLine();
    // Skips the newline as well: for "ab\ncd" take is 2, and "cd" remains.
    bytes.remove_prefix(take + 1);
  }
}

void Decoder::EndLine() {
  // The stored part was cleared when discarding began, so only the counters and the flag change.
  if (discarding_) {
    discarding_ = false;
    ++oversized_;
    ++skipped_;
    return;
  }
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Feed lets 1048577 bytes through; that is within the limit only if the last was the dropped
  // carriage return.
  if (line.size() > kMaxLineBytes) {
    ++oversized_;
    ++skipped_;
  } else if (auto e = DecodeLine(line)) {
    fn_(std::move(*e));
  } else {
    // An empty line lands here too, since it does not parse as an object.
    ++skipped_;
  }
  // Must follow the decoding, because line is a view into line_.
  line_.clear();
  // Asks for the memory of a long record back, so that one large line does not keep the buffer
  // big.
  if (line_.capacity() > kInitialLineBuffer) {
    line_.shrink_to_fit();
    line_.reserve(kInitialLineBuffer);
  }
}

}  // namespace korvantile::journal
