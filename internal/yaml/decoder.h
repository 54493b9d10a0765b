// Decoder collects what went wrong while one file's node tree is decoded
// into records, so that every fault can be reported at once.
//
// Contract:
// - Fault() records a fault of the input (an unknown key, a value of the
//   wrong kind); decoding goes on. Each text reads "line %d: <msg>".
// - Fatal() records a value type's own refusal (a bad duration, say). It
//   ends decoding: once it is set, every Decode() and MappingDecoder returns
//   at once and further faults are dropped, and Messages() reports the fatal
//   error alone, as the only fault of the file. Only the first is kept.
// - take_texts says that the node tree being decoded is the decoding's to
//   give up: a record may move a scalar's text out of it (TakeText) instead
//   of copying it, so a list of 100,000 texts is not held twice. Set only by
//   a caller that owns the tree and reads no scalar of it afterwards.
//
// A Decoder belongs to one decoding on one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::yaml {

class Decoder {
 public:
  std::vector<std::string> faults;     // "line %d: ...", in the order found
  std::optional<errors::Error> fatal;  // a value type's refusal; ends decoding
  bool take_texts = false;             // the tree's texts may be moved out

  bool failed() const { return fatal.has_value() || !faults.empty(); }
  bool stopped() const { return fatal.has_value(); }

  void Fault(int line, std::string_view msg);
  void Fatal(errors::Error err);

  // What to report for the file: the fatal error's message alone when there
  // is one, else every fault in order.
  std::vector<std::string> Messages() const;
};

}  // namespace korvantile::yaml
