/*
 * Talks to the controller over HTTPS: it posts protobuf messages for enrolment and sync, reads a
 * long-lived stream of answers and fetches plain bytes. Sync and Enrol fill in a message and go
 * through Post, which collects the body under a size cap, decodes it and sorts the outcome into a
 * status or an error. Stream hands its chunks to a FrameReader instead, and GetBytes takes the
 * body whole. What belongs to one exchange lives in local variables, so the client's own fields
 * stay as the constructor set them.
 */
#include "internal/control/client.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "internal/control/frame_reader.h"
#include "internal/control/http_error.h"
#include "internal/control/pin.h"
#include "internal/http/form.h"
#include "internal/text/strings.h"

namespace korvantile::control {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProtobuf = "application/x-protobuf";
// The status line and headers must come within this after a request.
constexpr milliseconds kHeaderTimeout = 30s;
// The TLS handshake (and the connection before it) must finish within this.
constexpr milliseconds kHandshakeTimeout = 10s;
// The whole enrolment exchange.
constexpr milliseconds kEnrolTimeout = 30s;
// Bytes of a refused stream's body read for its error: one more than is
// kept, so that the error can say the body went on.
constexpr size_t kStreamErrorBody = kMaxErrorBody + 1;

std::string TrimURL(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

http::ClientOptions Transport(std::string_view pin, std::string ca_file) {
  http::ClientOptions o;
  o.connect_timeout = kHandshakeTimeout;
  if (!pin.empty()) o.peer_check = PinCheck(pin);
  o.ca_file = std::move(ca_file);
  return o;
}

// A body of at most kMaxFrame bytes, held in pieces of kPiece bytes.
class BodyPieces {
 public:
  // False (stop reading) once the body passes the cap.
  bool Add(std::string_view chunk) {
    // Written as a subtraction so that it cannot overflow: size_ never exceeds kMaxFrame, because
    // a chunk that would take it past is refused before it is counted. With 10 bytes of room, 10
    // pass and 11 do not.
    if (chunk.size() > kMaxFrame - size_) {
      over_ = true;
      pieces_.clear();
      return false;
    }
    size_ += chunk.size();
    while (!chunk.empty()) {
      if (pieces_.empty() || pieces_.back().size() == kPiece) {
        // size_ already counts the whole chunk here. A first chunk of 300 bytes reserves 300; one
        // of 1.5 MiB fills a first piece of 1 MiB and puts the rest in a second, also reserved at
        // 1 MiB.
        pieces_.emplace_back().reserve(std::min(kPiece, size_));
      }
      std::string& last = pieces_.back();
      const size_t n = std::min(chunk.size(), kPiece - last.size());
      last.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
    }
    return true;
  }
  bool over() const { return over_; }

  bool ParseInto(google::protobuf::Message* message) const {
    // ArrayInputStream only points into pieces_, so nothing is joined up first. The deque matters:
    // it does not move its elements as it grows, and streams holds their addresses. An empty body
    // gives no streams and decodes as an empty message.
    std::deque<google::protobuf::io::ArrayInputStream> arrays;
    for (const std::string& p : pieces_) arrays.emplace_back(p.data(), static_cast<int>(p.size()));
    std::vector<google::protobuf::io::ZeroCopyInputStream*> streams;
    streams.reserve(arrays.size());
    for (auto& a : arrays) streams.push_back(&a);
    google::protobuf::io::ConcatenatingInputStream all(streams.data(),
                                                       static_cast<int>(streams.size()));
    return message->ParseFromZeroCopyStream(&all);
  }
  // The first n bytes.
  std::string Head(size_t n) const {
    std::string out;
    for (const std::string& p : pieces_) {
      if (out.size() >= n) break;
      out.append(p.substr(0, n - out.size()));
    }
    return out;
  }

 private:
  // 1 MiB: few allocations for a large body, little spare room for a small
  // one (the first piece is sized to what came).
  static constexpr size_t kPiece = 1 << 20;
  std::vector<std::string> pieces_;
  size_t size_ = 0;
  bool over_ = false;
};

}  // namespace

// http_ is built from the member fingerprint_, since the parameter has been moved from by then.
// This relies on fingerprint_ being declared before http_, as members are initialised in order of
// declaration.
Client::Client(std::string_view url, std::string hostname, std::string credential,
               std::string fingerprint, std::string agent_version, std::string min_controller,
               std::string ca_file)
    : url_(TrimURL(url)),
      hostname_(std::move(hostname)),
      credential_(std::move(credential)),
      fingerprint_(std::move(fingerprint)),
      agent_version_(std::move(agent_version)),
      min_controller_(std::move(min_controller)),
      http_(Transport(fingerprint_, std::move(ca_file))) {}

// Adds both headers or neither; Enrol relies on this by building its client with an empty
// credential.
void Client::Auth(http::Request* request) const {
  if (credential_.empty()) return;
  request->headers.push_back({"Authorization", "Bearer " + credential_});
  request->headers.push_back({"X-Korvantile-Agent", hostname_});
}

// Only 200 and 401 come back as values, and 401 only when its body was declared as protobuf and
// decoded.
errors::Result<int> Client::Post(std::string_view path, const google::protobuf::Message& request,
                                 google::protobuf::Message* answer, std::stop_token stop,
                                 milliseconds timeout) const {
  http::Request req;
  req.method = "POST";
  req.url = url_ + std::string(path);
  if (!request.SerializeToString(&req.body)) {
    return errors::Fail("encoding " + request.GetTypeName() + " failed");
  }
  req.headers.push_back({"Content-Type", std::string(kProtobuf)});
  Auth(&req);
  req.deadline = timeout;
  req.header_timeout = kHeaderTimeout;
  // The body is kept in pieces as it comes and decoded from them, so that
  // it is held once, never grown and copied whole; one past the cap ends
  // the read.
  BodyPieces body;
  // Returning false ends the read without making Do fail, so the cap shows up in over()
  // afterwards.
  req.sink = [&](const http::Response&, std::string_view chunk) -> errors::Result<bool> {
    return body.Add(chunk);
  };
  auto res = http_.Do(req, stop);
  if (!res) return errors::Fail(std::move(res.error()));
  // Checked before type and status, because the pieces were dropped at the cap and nothing is left
  // to decode or quote.
  if (body.over()) {
    return errors::Fail("answer larger than " + std::to_string(kMaxFrame) + " bytes");
  }
  const std::string* type = res->Find("Content-Type");
  // An exact match: "application/x-protobuf; charset=binary" counts as another type, and a 200 of
  // another type leaves *answer as the caller passed it.
  if (type != nullptr && *type == kProtobuf) {
    // Decoding comes before the look at the status, so a 500 declared as protobuf with a broken
    // body reports the malformed answer, not the 500.
    if (!body.ParseInto(answer)) {
      return errors::Fail("malformed answer: not a valid " + answer->GetTypeName());
    }
    if (res->status == 200 || res->status == 401) return res->status;
  } else if (res->status == 200) {
    return 200;
  }
  // Enough of the body for the error's abridged text (blanks trimmed, then
  // cut on a character with a mark that more followed).
  return errors::Fail(HTTPError(res->status, body.Head(4 * kMaxErrorBody)));
}

errors::Result<v1::SyncResponse> Client::Sync(v1::SyncRequest request, std::stop_token stop,
                                              milliseconds timeout) const {
  request.set_hostname(hostname_);
  request.set_agent_version(agent_version_);
  request.set_min_controller(min_controller_);
  v1::SyncResponse answer;
  auto status = Post("/v1/agent/sync", request, &answer, stop, timeout);
  if (!status) return errors::Fail(std::move(status.error()));
  // A 401 without a verdict becomes a plain error, with no HTTP status for HTTPStatusOf to find.
  if (*status == 200 || (*status == 401 && answer.has_verdict())) return answer;
  return errors::Fail("sync: controller answered " + std::to_string(*status));
}

std::string Client::StreamQuery(std::string_view agent_version, uint64_t fleet, uint64_t lift,
                                std::string_view min_controller, uint64_t order,
                                std::string_view revision) {
  return http::EncodeForm({
      {"agent_version", std::string(agent_version)},
      {"fleet", std::to_string(fleet)},
      {"lift", std::to_string(lift)},
      {"min_controller", std::string(min_controller)},
      {"order", std::to_string(order)},
      {"revision", std::string(revision)},
  });
}

// Sets no deadline, since the stream may stay open for as long as both sides like; the header
// timeout bounds only the wait for it to begin.
errors::Status Client::Stream(std::string_view revision, uint64_t fleet, uint64_t lift,
                              uint64_t order, const OnFrame& on_frame, std::stop_token stop) const {
  http::Request req;
  req.url = url_ + "/v1/agent/stream?" +
            StreamQuery(agent_version_, fleet, lift, min_controller_, order, revision);
  Auth(&req);
  req.header_timeout = kHeaderTimeout;
  FrameReader frames(on_frame);
  std::string refused;               // the body of a status other than 200
  std::optional<errors::Error> own;  // a refused frame or the callback's error
  req.sink = [&](const http::Response& head, std::string_view chunk) -> errors::Result<bool> {
    if (head.status != 200) {
      refused.append(chunk.substr(0, kStreamErrorBody - refused.size()));
      return refused.size() < kStreamErrorBody;
    }
    if (auto ok = frames.Feed(chunk); !ok) {
      // Copied before the next line moves the error away, so that the original is still there for
      // the return below.
      own = ok.error();
      return errors::Fail(std::move(ok.error()));
    }
    return true;
  };
  auto res = http_.Do(req, stop);
  if (!res) {
    // The order of these checks decides the message: the error of a frame or of the callback is
    // returned as it was, then a stop's, and only what remains gets the "stream closed" prefix.
    if (own) return errors::Fail(std::move(*own));
    if (stop.stop_requested()) return errors::Fail(std::move(res.error()));
    return errors::FailWrap(std::move(res.error()), "stream closed");
  }
  if (res->status != 200) return errors::Fail(HTTPError(res->status, refused));
  if (!frames.AtBoundary()) {
    return errors::Fail("stream closed: the stream ended inside a frame");
  }
  return errors::Fail("stream closed: the stream ended");
}

errors::Result<std::string> Client::GetBytes(std::string_view path, std::stop_token stop,
                                             milliseconds timeout) const {
  http::Request req;
  req.url = url_ + std::string(path);
  Auth(&req);
  req.deadline = timeout;
  req.header_timeout = kHeaderTimeout;
  // Lets one byte past the cap arrive, so that the size check below can tell 67108864 bytes, which
  // are accepted, from 67108865, which are refused.
  req.max_body = kMaxFrame + 1;
  auto res = http_.Do(req, stop);
  if (!res) return errors::Fail(std::move(res.error()));
  if (res->status != 200) return errors::Fail(HTTPError(res->status, res->body));
  if (res->body.size() > kMaxFrame) {
    return errors::Fail("answer larger than " + std::to_string(kMaxFrame) + " bytes");
  }
  return std::move(res->body);
}

errors::Result<Enrolled> Enrol(std::string_view url, std::string_view join_token,
                               std::string hostname, std::string agent_version,
                               std::string min_controller, std::stop_token stop,
                               std::string ca_file) {
  std::string pin = PinOfJoinToken(join_token);
  // Takes copies of the hostname and the versions, which are moved into the request only
  // afterwards.
  Client client(url, hostname, "", pin, agent_version, min_controller, std::move(ca_file));
  v1::EnrolRequest request;
  request.set_hostname(std::move(hostname));
  request.set_join_token(std::string(join_token));
  request.set_agent_version(std::move(agent_version));
  request.set_min_controller(std::move(min_controller));
  v1::EnrolResponse answer;
  auto status = client.Post("/v1/agent/enrol", request, &answer, stop, kEnrolTimeout);
  if (!status) return errors::Fail(std::move(status.error()));
  // A 200 that was not declared as protobuf leaves answer empty, so it too ends here, as
  // "enrolment refused (200)".
  if (*status != 200 || answer.credential().empty()) {
    return errors::Fail("enrolment refused (" + std::to_string(*status) + ")");
  }
  return Enrolled{answer.credential(), pin, answer.controller_version()};
}

}  // namespace korvantile::control
