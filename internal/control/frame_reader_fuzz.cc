// Fuzz target for the controller's answer stream and the records taken from
// its answers. The first byte sets the size of the pieces the rest of the
// input arrives in. The reader hands on, in order, exactly the frames the
// length prefixes cut out of the bytes, stops at the first refused length or
// frame that does not decode, and reads the same whatever the pieces; each
// answer encodes again to bytes that decode to the same answer; and the
// fleet sanctions, lifts and orders taken from it keep their bounds (ports
// in 16 bits, at most kOrderLines lines an order, canonical values that go
// back onto the wire as the same text).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "internal/control/frame_reader.h"
#include "internal/control/records.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/fuzz_check.h"
#include "internal/text/utf8.h"

using namespace korvantile;

namespace {

// The encoding with map entries in key order, so that equal answers encode
// to equal bytes.
std::string Encode(const v1::SyncResponse& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

struct Read {
  std::vector<std::string> frames;  // each answer encoded again
  bool failed = false;
  bool at_boundary = false;
};

Read FeedAll(std::string_view stream, size_t piece) {
  Read out;
  control::FrameReader reader([&out](v1::SyncResponse& m) -> errors::Status {
    out.frames.push_back(Encode(m));
    return {};
  });
  for (size_t at = 0; at < stream.size(); at += piece) {
    if (!reader.Feed(stream.substr(at, piece))) {
      out.failed = true;
      return out;
    }
  }
  out.at_boundary = reader.AtBoundary();
  return out;
}

// What the length prefixes say the stream holds.
Read Expected(std::string_view s) {
  Read out;
  while (s.size() >= 4) {
    const uint32_t n = (uint32_t{static_cast<unsigned char>(s[0])} << 24) |
                       (uint32_t{static_cast<unsigned char>(s[1])} << 16) |
                       (uint32_t{static_cast<unsigned char>(s[2])} << 8) |
                       uint32_t{static_cast<unsigned char>(s[3])};
    if (n > control::kMaxFrame) {
      out.failed = true;
      return out;
    }
    if (s.size() - 4 < n) return out;
    v1::SyncResponse m;
    if (!m.ParseFromString(std::string(s.substr(4, n)))) {
      out.failed = true;
      return out;
    }
    out.frames.push_back(Encode(m));
    s.remove_prefix(4 + n);
  }
  out.at_boundary = s.empty();
  return out;
}

void CheckRecords(const v1::SyncResponse& m) {
  const store::Time now = store::FromUnixSeconds(1797292800);
  for (const v1::Sanction& s : m.fleet()) {
    const store::Sanction got = control::FromProto(s);
    FUZZ_CHECK(got.origin == "fleet:" + s.origin_agent() + "/" + s.rule(), got.origin);
    FUZZ_CHECK(got.ports.size() <= static_cast<size_t>(s.ports_size()), s.value());
    FUZZ_CHECK(got.enforced, s.value());
    const v1::Sanction up = control::ToProto(got, now);
    FUZZ_CHECK(text::ValidUTF8(up.rule()) && text::ValidUTF8(up.value()), up.rule());
    FUZZ_CHECK(up.ports_size() == static_cast<int>(got.ports.size()), s.value());
    if (got.value.IsValid()) {
      auto canonical = store::ParseValue(up.value());
      FUZZ_CHECK(canonical.has_value() && *canonical == got.value, up.value());
      FUZZ_CHECK(store::ParseValue(s.value()).has_value(), s.value());
    } else {
      FUZZ_CHECK(!store::ParseValue(s.value()).has_value(), s.value());
    }
  }
  const auto lifts = control::LiftsFromProto(m.lifts());
  FUZZ_CHECK(lifts.size() == static_cast<size_t>(m.lifts_size()), "lifts");
  const auto orders = control::OrdersFromProto(m.orders());
  FUZZ_CHECK(orders.size() == static_cast<size_t>(m.orders_size()), "orders");
  for (size_t i = 0; i < orders.size(); ++i) {
    const v1::Order& o = m.orders(static_cast<int>(i));
    FUZZ_CHECK(orders[i].lines.size() <= static_cast<size_t>(control::kOrderLines), o.value());
    FUZZ_CHECK(orders[i].lines.size() ==
                   std::min<size_t>(control::kOrderLines, static_cast<size_t>(o.lines_size())),
               o.value());
    FUZZ_CHECK(orders[i].ports.size() <= static_cast<size_t>(o.ports_size()), o.value());
  }
  const auto settings = control::SettingsFromProto(m.settings(), std::chrono::seconds(60));
  FUZZ_CHECK(settings.fleet_batch >= 0 && settings.state == m.settings().state(), "settings");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Text that is not UTF-8 is refused either way; a log line for each would
  // slow the run down to the speed of the terminal.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Read want = Expected(stream);
  const Read whole = FeedAll(stream, stream.size() + 1);
  const Read cut = FeedAll(stream, piece);
  FUZZ_CHECK(whole.frames == want.frames && whole.failed == want.failed, "read whole");
  FUZZ_CHECK(cut.frames == want.frames && cut.failed == want.failed,
             "read in pieces of " + std::to_string(piece));
  FUZZ_CHECK(
      want.failed || (whole.at_boundary == want.at_boundary && cut.at_boundary == want.at_boundary),
      "boundary");

  for (const std::string& bytes : want.frames) {
    v1::SyncResponse m;
    FUZZ_CHECK(m.ParseFromString(bytes), "an answer encoded again does not decode");
    FUZZ_CHECK(Encode(m) == bytes, "an answer encoded again changes");
    CheckRecords(m);
  }
  return 0;
}
