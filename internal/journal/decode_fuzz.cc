// Fuzz target for journalctl's JSON output: the input is the stream, handed
// to the decoder in pieces of changing sizes. The records it gives are
// those DecodeLine gives for the stream's lines, one by one, and every line
// is a record or counted as skipped; each record written back as an object
// (the message as byte values) decodes to the same record, and renders a
// syslog line that ends in its message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/journal/decode.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

namespace {

// Piece sizes the reader hands out in turn: a line cut anywhere, at a
// carriage return or in the middle of a multi-byte character, must read the
// same.
constexpr size_t kPieces[] = {1, 7, 3, 64, 13, 2, 512};

bool Same(const journal::Entry& a, const journal::Entry& b) {
  return a.unix_nanos == b.unix_nanos && a.cursor == b.cursor && a.message == b.message &&
         a.unit == b.unit && a.ident == b.ident && a.pid == b.pid && a.host == b.host;
}

std::string Describe(const journal::Entry& e) {
  return "cursor " + e.cursor + " at " + std::to_string(e.unix_nanos) + " message " + e.message;
}

// The record as journalctl would print it.
std::string Encode(const journal::Entry& e) {
  nlohmann::json obj = nlohmann::json::object();
  obj["__CURSOR"] = e.cursor;
  obj["__REALTIME_TIMESTAMP"] = std::to_string(e.unix_nanos / 1000);
  nlohmann::json bytes = nlohmann::json::array();
  for (unsigned char c : e.message) bytes.push_back(c);
  obj["MESSAGE"] = std::move(bytes);
  if (!e.unit.empty()) obj["_SYSTEMD_UNIT"] = e.unit;
  if (!e.ident.empty()) obj["SYSLOG_IDENTIFIER"] = e.ident;
  if (!e.pid.empty()) obj["_PID"] = e.pid;
  if (!e.host.empty()) obj["_HOSTNAME"] = e.host;
  return obj.dump();
}

void CheckEntry(const journal::Entry& e, std::string* reused) {
  FUZZ_CHECK(!e.cursor.empty(), Describe(e));
  FUZZ_CHECK(e.unix_nanos % 1000 == 0, Describe(e));
  auto back = journal::DecodeLine(Encode(e));
  FUZZ_CHECK(back.has_value() && Same(*back, e), Describe(e));

  const std::string line = e.Line();
  e.AppendLine(reused);
  FUZZ_CHECK(*reused == line, Describe(e));
  if (e.ident.empty()) {
    FUZZ_CHECK(line == e.message, Describe(e));
    return;
  }
  // "Mmm dd hh:mm:ss host ident[pid]: message"
  FUZZ_CHECK(line.size() > 16 && line[3] == ' ' && line[6] == ' ' && line[9] == ':' &&
                 line[12] == ':' && line[15] == ' ',
             line);
  const std::string tail = e.ident + (e.pid.empty() ? "" : "[" + e.pid + "]") + ": " + e.message;
  FUZZ_CHECK(line.ends_with(tail), line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  std::vector<journal::Entry> got;
  journal::Decoder decoder([&got](journal::Entry&& e) { got.push_back(std::move(e)); });
  size_t pos = 0;
  size_t turn = 0;
  auto read = [&](std::span<char> buf) -> errors::Result<size_t> {
    const size_t piece = kPieces[turn++ % std::size(kPieces)];
    const size_t n = std::min({buf.size(), piece, stream.size() - pos});
    std::copy_n(stream.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  FUZZ_CHECK(decoder.Decode(read).has_value(), "decode failed on a stream without read errors");
  FUZZ_CHECK(pos == stream.size(), "stream not read to its end");

  // The same records, line by line; a last line without newline counts.
  std::vector<journal::Entry> want;
  int64_t lines = 0;
  std::string_view rest = stream;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++lines;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto e = journal::DecodeLine(line)) want.push_back(std::move(*e));
  }
  FUZZ_CHECK(decoder.Oversized() == 0, "oversized line in a small stream");
  FUZZ_CHECK(static_cast<int64_t>(got.size()) + decoder.Skipped() == lines,
             std::to_string(got.size()) + " records and " + std::to_string(decoder.Skipped()) +
                 " skipped of " + std::to_string(lines) + " lines");
  FUZZ_CHECK(got.size() == want.size(),
             std::to_string(got.size()) + " records, line by line " + std::to_string(want.size()));
  std::string reused;
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(Same(got[i], want[i]), Describe(got[i]) + " against " + Describe(want[i]));
    CheckEntry(got[i], &reused);
  }
  return 0;
}
