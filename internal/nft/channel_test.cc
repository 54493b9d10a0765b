/*
 * Runs both ends of a socket pair in one process to check how WriteFrame and ReadFrame carry whole
 * frames and report missing or broken ones, and that DecodeArgs undoes EncodeArgs. Each failing
 * read gets a fresh pair, since a channel is out of step after a failure.
 */
#include "internal/nft/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvantile::nft {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  // A test that closes an end itself sets it to -1; otherwise its number would be closed twice,
  // and could by then belong to another descriptor.
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

// A body far larger than the socket holds crosses whole while the peer
// reads it, and the reader's buffer is reused for the next, shorter one.
TEST(ChannelTest, FramesCrossWholeWhateverTheirSize) {
  SocketPair p;
  const std::string big(3 << 20, 'x');
  // The write needs its own thread: 3 MiB do not fit in the socket, so writing before reading
  // would block for good.
  std::jthread writer([&] {
    EXPECT_TRUE(WriteFrame(p.fd[0], FrameKind::kApply, big).has_value());
    EXPECT_TRUE(WriteFrame(p.fd[0], FrameKind::kOk, "").has_value());
  });
  Frame frame;
  ASSERT_TRUE(ReadFrame(p.fd[1], frame, std::chrono::steady_clock::now() + 30s).has_value());
  EXPECT_EQ(frame.kind, FrameKind::kApply);
  EXPECT_EQ(frame.body, big);
  ASSERT_TRUE(ReadFrame(p.fd[1], frame).has_value());
  EXPECT_EQ(frame.kind, FrameKind::kOk);
  EXPECT_EQ(frame.body, "");
}

TEST(ChannelTest, APeerThatIsSilentGoneOrGarbledFailsTheCall) {
  struct Case {
    const char* name;
    std::string sent;  // raw bytes the peer writes before it closes (or not)
    bool close;
    errors::Code code;
    std::string message;
  };
  std::string huge(16, '\0');
  // A complete 16-byte header: kOk (16) in the first byte, the length in the last eight,
  // little-endian. 0x7f in the top byte makes it 127 * 2^56, the number in the message below.
  huge[0] = 16;
  huge[15] = 0x7f;  // a body length far past the bound
  const Case cases[] = {
      {"silent", "", false, errors::Code::kTimeout, "the channel did not answer in time"},
      {"gone", "", true, errors::Code::kIO, "the channel ended"},
      {"gone inside a header", std::string(5, '\1'), true, errors::Code::kIO, "the channel ended"},
      {"garbled", huge, false, errors::Code::kIO,
       "the channel carried a body of 9151314442816847872 bytes"},
  };
  for (const Case& c : cases) {
    SocketPair p;
    ASSERT_EQ(::write(p.fd[0], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.close) {
      ::close(p.fd[0]);
      p.fd[0] = -1;
    }
    Frame frame;
    auto st = ReadFrame(p.fd[1], frame, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(c.code)) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  // A writer whose reader does not read is held no longer than its deadline.
  SocketPair p;
  auto st = WriteFrame(p.fd[0], FrameKind::kApply, std::string(8 << 20, 'x'),
                       std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errors::Code::kTimeout));
  ::close(p.fd[1]);
  p.fd[1] = -1;
  // Must come back as an error: a SIGPIPE raised here would end the test program.
  st = WriteFrame(p.fd[0], FrameKind::kApply, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the channel ended");
}

TEST(ChannelTest, ArgumentsRoundTripAndABrokenBodyIsRefused) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"-j", "list", "set", "inet", "korvantile", "banned4"}, {std::string("a\0b", 3)}};
  for (const auto& args : lists) {
    auto back = DecodeArgs(EncodeArgs(args));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, args);
  }
  const std::string whole = EncodeArgs(std::vector<std::string>{"list", "ruleset"});
  // The body is 4+4+4+7 = 19 bytes: 1 and 3 cut into the first length, 18 drops the last letter. A
  // cut at 8 would be a valid body holding just "list".
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, whole.size() - 1}) {
    EXPECT_FALSE(DecodeArgs(std::string_view(whole).substr(0, cut)).has_value()) << cut;
  }
}

}  // namespace
}  // namespace korvantile::nft
