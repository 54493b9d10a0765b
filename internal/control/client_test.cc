/*
 * Runs the client against a real HTTPS server on loopback whose answers each test scripts. The
 * fixture makes a certificate, derives its pin and starts the server before each test; a test then
 * sets answer_ through AnswerWith or StreamBytes, calls the client and compares the result, and
 * with Last() the request that arrived. Handlers run on the server's threads, so the request is
 * recorded under a mutex and the flag that frees held streams is atomic. Several tests walk a
 * table of cases with a single client, which also shows that it stays usable after a failed call.
 */
#include "internal/control/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/control/frame_testing.h"
#include "internal/control/http_error.h"
#include "internal/http/test_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/text/strings.h"
#include "internal/tlsutil/fingerprint.h"

namespace korvantile::control {
namespace {

using namespace std::chrono_literals;

using testing::Frame;
using testing::Length;
// The version's length tells the frames apart in the stream tests; Versioned("a") is the three
// bytes 0a 01 61.
std::string Versioned(const std::string& version) {
  v1::SyncResponse m;
  m.set_controller_version(version);
  return m.SerializeAsString();
}

// A controller of our own on loopback HTTPS: each test scripts its answers
// and reads back what the agent sent.
class ControllerTest : public ::testing::Test {
 protected:
  // The order matters: the pin comes from the certificate, the server is given the certificate,
  // and the routes are in place before Start lets requests in.
  void SetUp() override {
    auto cert = http::testing::MakeTestCert(dir_.path());
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    pin_ = tlsutil::FingerprintDER(cert_.der);
    server_ = std::make_unique<http::testing::TestServer>(&cert_);
    auto& srv = server_->server();
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      last_ = req;
    };
    // answer_ is looked up at each request, not when the route is set, so a test can change the
    // script while the server runs. mu_ does not cover it, so it may be changed only between
    // requests.
    srv.Post("/v1/agent/sync", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      answer_(req, res);
    });
    srv.Post("/v1/agent/enrol",
             [this, record](const httplib::Request& req, httplib::Response& res) {
               record(req);
               answer_(req, res);
             });
    srv.Get("/v1/agent/stream",
            [this, record](const httplib::Request& req, httplib::Response& res) {
              record(req);
              answer_(req, res);
            });
    srv.Get("/v1/agent/geoip/country",
            [this, record](const httplib::Request& req, httplib::Response& res) {
              record(req);
              answer_(req, res);
            });
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // Raised before Stop, since a handler waiting in a held stream leaves its loop only on this
    // flag.
    release_ = true;
    server_->Stop();
  }

  // Answers every request with this status, type and body.
  void AnswerWith(int status, std::string type, std::string body) {
    // Shared, and written from where it is, so that bodies of 64 MiB are not
    // copied for every answer.
    auto shared = std::make_shared<const std::string>(std::move(body));
    answer_ = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // There are no bytes for a provider to write, but the type must still be sent: an empty body
      // declared as protobuf decodes as an empty message, which the 500 and the enrolment's 401
      // use.
      if (shared->empty()) {
        res.set_content("", type);
        return;
      }
      // The provider runs after this handler has returned; its copy of shared keeps the body alive
      // until the answer is written.
      res.set_content_provider(shared->size(), type,
                               [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, length);
                               });
    };
  }
  // Answers the stream with these bytes; with `cut`, the connection breaks
  // after them; with `hold`, it stays open until the test ends.
  void StreamBytes(std::string body, bool cut = false, bool hold = false) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    answer_ = [=, this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [=, this](size_t, httplib::DataSink& sink) {
            const std::string& bytes = *shared;
            // Writes in steps of 1 MiB; a failed write means the client has gone, as when it
            // refuses a frame, and ends the answer.
            for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
              if (!sink.write(bytes.data() + at, std::min<size_t>(1 << 20, bytes.size() - at))) {
                return false;
              }
            }
            // Returning false without done() drops the connection before the closing chunk, which
            // the client sees as a broken body and not as an end.
            if (cut) return false;
            while (hold && !release_.load()) std::this_thread::sleep_for(5ms);
            sink.done();
            return true;
          });
    };
  }
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // An empty argument means the fixture's own value, so this cannot give a client without a pin; a
  // test that needs one builds it itself.
  Client Pinned(std::string pin = "", std::string url = "") const {
    return Client(url.empty() ? server_->url() : url, "web-1", "cred-1", pin.empty() ? pin_ : pin,
                  "1.2.3", "0.0.1");
  }

  testutil::TempDir dir_;
  http::testing::TestCert cert_;
  std::string pin_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::function<void(const httplib::Request&, httplib::Response&)> answer_;
  std::atomic<bool> release_{false};
  std::mutex mu_;
  httplib::Request last_;  // guarded by mu_
};

TEST_F(ControllerTest, SyncSendsTheMessageWithItsHeaders) {
  v1::SyncResponse answer;
  answer.set_controller_version("9.9");
  AnswerWith(200, "application/x-protobuf", answer.SerializeAsString());
  Client client = Pinned("", server_->url() + "//");
  EXPECT_EQ(client.url(), server_->url());
  v1::SyncRequest req;
  req.set_config_revision("r1");
  auto got = client.Sync(req, {}, 60s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->controller_version(), "9.9");

  httplib::Request sent = Last();
  EXPECT_EQ(sent.path, "/v1/agent/sync");
  EXPECT_EQ(sent.get_header_value("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(sent.get_header_value("Authorization"), "Bearer cred-1");
  EXPECT_EQ(sent.get_header_value("X-Korvantile-Agent"), "web-1");
  EXPECT_FALSE(sent.has_header("Expect"));
  v1::SyncRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(sent.body));
  EXPECT_EQ(decoded.hostname(), "web-1");
  EXPECT_EQ(decoded.agent_version(), "1.2.3");
  EXPECT_EQ(decoded.min_controller(), "0.0.1");
  EXPECT_EQ(decoded.config_revision(), "r1");
}

TEST_F(ControllerTest, SyncAnswerRules) {
  v1::SyncResponse with_verdict;
  with_verdict.mutable_verdict()->set_status(v1::Verdict::STATUS_UNKNOWN_AGENT);
  with_verdict.mutable_verdict()->set_message("who are you");
  v1::SyncResponse versioned;
  versioned.set_controller_version("2.0");
  struct Case {
    const char* name;
    int status;
    std::string type;
    std::string body;
    std::string error;    // empty: an answer
    int http_status;      // HTTPStatusOf the error, 0 for none
    std::string version;  // of the answer
    bool verdict;
  };
  const std::string pb = "application/x-protobuf";
  // A 5 MB body of two-byte characters: 2046 of them fit before the "…".
  std::string five_mb;
  // 2,500,000 characters of two bytes are 5,000,000 bytes. The 2046 kept below make 4092 bytes,
  // and the three-byte mark brings the text to 4095.
  for (int i = 0; i < 2'500'000; ++i) five_mb += "é";
  std::string kept;
  for (int i = 0; i < 2046; ++i) kept += "é";
  // The rows pair a status with a type. A 401 is judged by its verdict only when it decodes; as
  // text it is an HTTP error like the others. The 500 has an empty body, which decodes, and is
  // refused for its status all the same. In the last row the field announces 5 bytes and only 2
  // follow.
  const Case cases[] = {
      {"decoded", 200, pb, versioned.SerializeAsString(), "", 0, "2.0", false},
      {"a type with a parameter is not decoded", 200, pb + "; charset=binary",
       versioned.SerializeAsString(), "", 0, "", false},
      {"200 as text is an empty answer", 200, "text/plain", "hello", "", 0, "", false},
      {"401 with a verdict is an answer", 401, pb, with_verdict.SerializeAsString(), "", 0, "",
       true},
      {"401 as text", 401, "text/plain", "  go away \n", "controller answered 401: go away", 401,
       "", false},
      {"401 decodable without a verdict", 401, pb, versioned.SerializeAsString(),
       "sync: controller answered 401", 0, "", false},
      {"500 decodable", 500, pb, "", "controller answered 500", 500, "", false},
      {"503 text", 503, "text/plain", "busy", "controller answered 503: busy", 503, "", false},
      {"a long body is cut on a character", 502, "text/plain", five_mb,
       "controller answered 502: " + kept + "…", 502, "", false},
      {"200 that does not decode", 200, pb, "\x0a\x05xx",
       "malformed answer: not a valid korvantile.v1.SyncResponse", 0, "", false},
  };
  Client client = Pinned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(c.status, c.type, c.body);
    auto got = client.Sync(v1::SyncRequest(), {}, 60s);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->controller_version(), c.version);
      EXPECT_EQ(got->has_verdict(), c.verdict);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(HTTPStatusOf(got.error()).value_or(0), c.http_status);
    // The status must still be found once a caller has wrapped the error in its own context.
    EXPECT_EQ(HTTPStatusOf(errors::Wrap(got.error(), "sync")).value_or(0), c.http_status);
  }
}

TEST_F(ControllerTest, PinDecidesWhichControllerIsTrusted) {
  v1::SyncResponse answer;
  AnswerWith(200, "application/x-protobuf", answer.SerializeAsString());
  const std::string wrong(64, 'a');
  struct Case {
    const char* name;
    std::string pin;
    std::string error_part;  // empty: accepted
  };
  // The pin is compared without regard to case. The refusal names both fingerprints, the one seen
  // and the one pinned.
  const Case cases[] = {
      {"the right pin", pin_, ""},
      {"the right pin in upper case", text::ToUpperASCII(pin_), ""},
      {"a wrong pin", wrong,
       "controller certificate fingerprint " + pin_ + " is not the pinned " + wrong +
           " — a different controller, or its certificate changed; enrol again with a fresh "
           "join token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Pinned(c.pin).Sync(v1::SyncRequest(), {}, 60s);
    if (c.error_part.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
          << got.error().message();
    }
  }
  // Without a pin the chain is checked: a self-signed controller is refused.
  Client unpinned(server_->url(), "web-1", "cred-1", "", "1.2.3", "0.0.1");
  // Refused before any answer is read, so the error is one of I/O and carries no HTTP status.
  auto got = unpinned.Sync(v1::SyncRequest(), {}, 60s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::Code::kIO)) << got.error().message();
  EXPECT_FALSE(HTTPStatusOf(got.error()));
}

TEST_F(ControllerTest, Enrolment) {
  const std::string upper = text::ToUpperASCII(pin_);
  struct Case {
    const char* name;
    std::string token;
    std::string credential;  // what the controller answers
    std::string error_part;  // empty: enrolled
    std::string fingerprint;
  };
  // An upper-case pin comes back in the form of pin_. The pin is all that follows the first "@",
  // so "tok@" counts as having none, and pin_ followed by "@x" matches no certificate. The last
  // row fails although the status is 200, because its credential is empty.
  const Case cases[] = {
      {"pinned in upper case", "tok@" + upper, "c1", "", pin_},
      {"no pin: its root trusted by file", "tok", "c1", "", ""},
      {"an empty pin", "tok@", "c1", "", ""},
      {"two at signs pin all after the first", "tok@" + pin_ + "@x", "c1",
       "is not the pinned " + pin_ + "@x", ""},
      {"granted without a credential", "tok@" + pin_, "", "enrolment refused (200)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::EnrolResponse answer;
    answer.set_credential(c.credential);
    answer.set_controller_version("3.1");
    AnswerWith(200, "application/x-protobuf", answer.SerializeAsString());
    // The certificate file serves the rows without a pin, whose chain check would otherwise refuse
    // a self-signed controller. The trailing slash must be trimmed here too.
    auto got = Enrol(server_->url() + "/", c.token, "web-1", "1.2.3", "0.0.1", {}, cert_.cert_path);
    if (!c.error_part.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
          << got.error().message();
      // A controller refused for its pin gets no request, so Last() would show an earlier row's.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->credential, "c1");
    EXPECT_EQ(got->fingerprint, c.fingerprint);
    EXPECT_EQ(got->controller_version, "3.1");
    httplib::Request sent = Last();
    EXPECT_EQ(sent.path, "/v1/agent/enrol");
    EXPECT_FALSE(sent.has_header("Authorization"));
    EXPECT_FALSE(sent.has_header("X-Korvantile-Agent"));
    v1::EnrolRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(sent.body));
    EXPECT_EQ(decoded.join_token(), c.token);
    EXPECT_EQ(decoded.hostname(), "web-1");
    EXPECT_EQ(decoded.min_controller(), "0.0.1");
  }
  // A decodable 401 refuses the enrolment.
  AnswerWith(401, "application/x-protobuf", "");
  // No ca_file this time: the pin alone is enough. The empty body decodes to an empty answer, so
  // Post returns 401 as a value and Enrol words the refusal.
  auto refused = Enrol(server_->url(), "tok@" + pin_, "web-1", "1.2.3", "0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enrolment refused (401)");
}

TEST_F(ControllerTest, StreamFramesAndHowItEnds) {
  // 64 << 20 is 67108864. The text below takes 67108859 bytes, 5 fewer: one goes to the tag and
  // four to the length, which in groups of seven bits, lowest first, is fb ff ff 1f.
  const uint32_t max = 64 << 20;
  // One answer filling exactly 64 MiB: tag, a 4-byte length, the text.
  std::string largest = "\x0a" + std::string("\xfb\xff\xff\x1f", 4) + std::string(max - 5, 'v');
  struct Case {
    const char* name;
    std::string bytes;
    bool cut;
    std::vector<size_t> sizes;  // controller_version sizes of the frames delivered
    std::string error;          // exact, or a prefix when it ends in "*"
  };
  // An empty frame is delivered as an empty message, size 0. In the second row only the length of
  // the oversized frame is sent, so it must be refused on the length alone. The two rows with
  // "abc" send the same bytes and differ in how the body ends: properly, or with the connection
  // dropped.
  const Case cases[] = {
      {"frames with empty ones, then the end",
       Frame(Versioned("a")) + Frame("") + Frame(Versioned("bb")) + Frame(""),
       false,
       {1, 0, 2, 0},
       "stream closed: the stream ended"},
      {"exactly 64 MiB, then one byte longer",
       Frame(largest) + Length(max + 1),
       false,
       {max - 5},
       "stream message of 67108865 bytes refused"},
      {"bad bytes",
       Frame(Versioned("a")) + Frame("\xff"),
       false,
       {1},
       "stream: malformed message: not a valid korvantile.v1.SyncResponse"},
      {"ends inside a frame",
       Frame(Versioned("a")) + Length(10) + "abc",
       false,
       {1},
       "stream closed: the stream ended inside a frame"},
      {"connection closed mid-frame",
       Frame(Versioned("a")) + Length(10) + "abc",
       true,
       {1},
       "stream closed: *"},
  };
  Client client = Pinned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBytes(c.bytes, c.cut);
    std::vector<size_t> sizes;
    auto ended = client.Stream("r7", 5, 6, 7,
                               [&](v1::SyncResponse& m) -> errors::Status {
                                 sizes.push_back(m.controller_version().size());
                                 return {};
                               },
                               {});
    ASSERT_FALSE(ended);
    // The wording of a broken connection comes from the transport, so only the prefix is fixed.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(ended.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << ended.error().message();
    } else {
      EXPECT_EQ(ended.error().message(), c.error);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  httplib::Request sent = Last();
  EXPECT_EQ(sent.get_header_value("Authorization"), "Bearer cred-1");
  // The raw target shows the keys in the order they were sent; every row used the same query.
  EXPECT_EQ(sent.target,
            "/v1/agent/stream?agent_version=1.2.3&fleet=5&lift=6&min_controller=0.0.1&order=7&"
            "revision=r7");
}

TEST_F(ControllerTest, StreamRefusedOrStopped) {
  Client client = Pinned();
  AnswerWith(503, "text/plain", std::string(10000, 'x'));
  auto refused = client.Stream("", 0, 0, 0, [](v1::SyncResponse&) { return errors::Status(); }, {});
  ASSERT_FALSE(refused);
  // The mark takes three bytes in UTF-8 and counts towards the limit, so kMaxErrorBody - 3 of the
  // 10000 characters remain.
  EXPECT_EQ(refused.error().message(),
            "controller answered 503: " + std::string(kMaxErrorBody - 3, 'x') + "…");
  EXPECT_EQ(HTTPStatusOf(refused.error()).value_or(0), 503);
  EXPECT_EQ(Last().target,
            "/v1/agent/stream?agent_version=1.2.3&fleet=0&lift=0&min_controller=0.0.1&order=0&"
            "revision=");

  // The callback's error ends the stream with that error.
  StreamBytes(Frame(Versioned("a")), false, true);
  // The script holds the connection open after its frame, so only the callback's error can end the
  // call.
  auto own = client.Stream("", 0, 0, 0,
                           [](v1::SyncResponse&) -> errors::Status {
                             return errors::Fail("saving the cursors failed", errors::Code::kIO);
                           },
                           {});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "saving the cursors failed");

  // A stop during a long stream returns at once with the stop's error.
  std::stop_source stop;
  int frames = 0;
  auto started = std::chrono::steady_clock::now();
  // The held script is still in place. The callback succeeds after asking for the stop, so the
  // error can only be the stop's.
  auto stopped = client.Stream(
      "", 0, 0, 0,
      [&](v1::SyncResponse&) -> errors::Status {
        ++frames;
        stop.request_stop();
        return {};
      },
      stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(errors::Code::kCanceled)) << stopped.error().message();
  EXPECT_EQ(frames, 1);
  // The server would hold the stream until TearDown; the bound shows that the stop ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(ControllerTest, SyncAnswersAreReadWithinTheCap) {
  const uint32_t max = 64 << 20;
  // One answer filling exactly 64 MiB: tag, a 4-byte length, the text.
  const std::string largest =
      "\x0a" + std::string("\xfb\xff\xff\x1f", 4) + std::string(max - 5, 'v');
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for a decoded answer
  };
  // The longer body must fail by its size and not by decoding. The 1000-byte one holds 995 bytes
  // of text where the length promises 67108859.
  const Case cases[] = {
      {"exactly 64 MiB", largest, ""},
      // Cut at the cap, the first 64 MiB would decode as a whole answer.
      {"one byte more", largest + "\x10", "answer larger than 67108864 bytes"},
      {"cut inside a field", largest.substr(0, 1000),
       "malformed answer: not a valid korvantile.v1.SyncResponse"},
  };
  Client client = Pinned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(200, "application/x-protobuf", c.body);
    auto got = client.Sync(v1::SyncRequest(), {}, 120s);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->controller_version().size(), max - 5);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(ControllerTest, Downloads) {
  Client client = Pinned();
  struct Case {
    const char* name;
    int status;
    size_t size;
    std::string error;
  };
  // The second and third rows stand on either side of the cap. The 404 quotes its three-byte body
  // in the error.
  const Case cases[] = {
      {"a database", 200, 1000, ""},
      {"exactly 64 MiB", 200, 64 << 20, ""},
      {"one byte more", 200, (64 << 20) + 1, "answer larger than 67108864 bytes"},
      {"not there", 404, 3, "controller answered 404: ddd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(c.status, "application/octet-stream", std::string(c.size, 'd'));
    auto got = client.GetBytes("/v1/agent/geoip/country", {}, 120s);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Downloads carry the agent's headers as well; the last row was refused, but its request was
  // still recorded.
  EXPECT_EQ(Last().get_header_value("X-Korvantile-Agent"), "web-1");
}

}  // namespace
}  // namespace korvantile::control
