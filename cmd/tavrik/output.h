// The tool's output conventions: key and value lines (with the single-key
// mode of the status verb), and the short text forms of durations, moments,
// sizes, rates and port lists that every verb shares.
//
// Nothing the tool writes can drive the terminal: Kv passes its key and
// value through the printable filter (text::Printable), and Print and Error
// pass each line of their text through it, so a control character that
// reached a message from the state file, the agent or a controller is shown
// as "·". A verb still filters each outside field itself before it builds a
// line, so that such a field cannot break the line either.
//
// Durations and moments are signed 64-bit nanoseconds (moments since the Unix
// epoch). Pure functions, except Output, which one verb uses at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/printable.h"

namespace korvantile::tavrik {

using text::Printable;

// Where results (standard output) and failures (standard error) go.
class Output {
 public:
  Output(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::FILE* out() const { return out_; }
  std::FILE* err() const { return err_; }

  // "key\tvalue\n", both made printable (a line break in the value too);
  // in single-key mode the value alone, and only for that key.
  void Kv(std::string_view key, std::string_view value);
  // Lines on standard output / standard error, each made printable; the
  // line breaks stay.
  void Print(std::string_view text) const;
  void Error(std::string_view text) const;

  // Single-key mode: only `key` is printed by Kv, as its bare value.
  void OnlyKey(std::string key) { only_key_ = std::move(key); }
  bool OnlyKeyPrinted() const { return only_key_printed_; }

 private:
  std::FILE* out_;
  std::FILE* err_;
  std::string only_key_;  // empty: print every key
  bool only_key_printed_ = false;
};

// A duration to the nearest second (halves away from zero): "1d1h", "1h2m",
// "1m1s", "59s"; a negative one always in seconds ("-7200s").
std::string Compact(int64_t ns);
// How long until t: "expired"; below a day in two units, the second left
// out when zero ("in 59s", "in 1m", "in 59m30s", "in 5h59m", "in 1h"); else
// in days, to the nearest ("in 2d" for 1d12h, "in 365d" for 364d23h).
std::string Human(int64_t t_ns, int64_t now_ns);
// "all" for no ports, else the ports joined by ",".
std::string Ports(const std::vector<uint16_t>& ports);
// Bytes in multiples of 1024 with one decimal: "1023B", "1.5KB", "1.0MB",
// "2.0GB"; a negative count in bytes.
std::string BytesH(int64_t n);
// A per-minute figure: "2.50", "250", "13k", "2.5M".
std::string RateN(double x);
// The three figures of a 1-, 5- and 15-minute average, blank-separated.
std::string Rate(double a, double b, double c);
// The sizes of path, path-wal and path-shm added up, of those that exist.
int64_t StateSize(const std::string& path);

}  // namespace korvantile::tavrik
