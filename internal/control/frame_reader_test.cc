/*
 * Feeds hand-built byte streams to FrameReader and checks which answers reach the callback, which
 * error ends the stream and when the reader stands between frames.
 */
#include "internal/control/frame_reader.h"

#include <gtest/gtest.h>

#include "internal/control/frame_testing.h"

namespace korvantile::control {
namespace {

using testing::Frame;
using testing::Length;

// The version marks each answer, so a callback can tell which frame it was handed.
std::string Answer(const std::string& version) {
  v1::SyncResponse m;
  m.set_controller_version(version);
  return m.SerializeAsString();
}

TEST(FrameReader, FramesSurviveAnyCutOfTheBytes) {
  // The middle frame is four zero bytes with no payload and must still arrive, as an answer with
  // an empty version. Piece sizes from one byte to the whole stream split headers and payloads
  // alike.
  const std::string stream = Frame(Answer("a")) + Frame("") + Frame(Answer("ccc"));
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    std::vector<std::string> seen;
    FrameReader reader([&](v1::SyncResponse& m) -> errors::Status {
      seen.push_back(m.controller_version());
      return {};
    });
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.Feed(std::string_view(stream).substr(at, piece)));
    }
    EXPECT_TRUE(reader.AtBoundary());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "ccc"}));
  }
}

TEST(FrameReader, RefusalsEndTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    int delivered;
  };
  // 67108865 is kMaxFrame plus one. The bytes ff ff are an unfinished varint, so parsing fails. In
  // the last two cases the good frame ahead was already handed on, hence one delivery.
  const Case cases[] = {
      {"a length past 64 MiB, before any of its bytes", Length(67108865),
       "stream message of 67108865 bytes refused", 0},
      {"the largest length", Length(0xffffffff), "stream message of 4294967295 bytes refused", 0},
      {"bytes that do not decode", Frame(Answer("a")) + Frame("\xff\xff"),
       "stream: malformed message: not a valid korvantile.v1.SyncResponse", 1},
      {"the callback's own error", Frame(Answer("a")) + Frame(Answer("stop")), "stopped here", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int delivered = 0;
    FrameReader reader([&](v1::SyncResponse& m) -> errors::Status {
      if (m.controller_version() == "stop") return errors::Fail("stopped here");
      ++delivered;
      return {};
    });
    auto ok = reader.Feed(c.bytes);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.error);
    EXPECT_EQ(delivered, c.delivered);
  }
}

TEST(FrameReader, ExactlyTheLargestFrameIsTaken) {
  int delivered = 0;
  FrameReader reader([&](v1::SyncResponse&) -> errors::Status {
    ++delivered;
    return {};
  });
  // Only the header is fed: 67108864 passes because the limit is inclusive, and the reader then
  // waits for the payload.
  ASSERT_TRUE(reader.Feed(Length(kMaxFrame)));
  EXPECT_FALSE(reader.AtBoundary());
  // A half-read header is no boundary either.
  FrameReader half([](v1::SyncResponse&) -> errors::Status { return {}; });
  ASSERT_TRUE(half.Feed(std::string(2, '\0')));
  EXPECT_FALSE(half.AtBoundary());
}

}  // namespace
}  // namespace korvantile::control
