/*
 * Runs Client against local servers, plain or over TLS, and checks what a caller sees: the answer,
 * the kind of error and how soon a wait ends. Serve starts a server whose routes echo, redirect,
 * fill or stall, and the stalling ones hang on gate_, which TearDown opens before it destroys the
 * servers. ResolverTest puts a scripted resolver on top of that to steer name lookups. Waits are
 * checked against bounds well above the limits set, so that a slow machine does not fail them.
 */
#include "internal/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/http/test_server.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/stand_in_path.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// Lets a handler hold its answer until the test (or the server's end) lets
// it go, so waits are bounded without sleeping for seconds.
struct Gate {
  // Atomic because the test's thread sets it while server threads read it.
  std::atomic<bool> open{false};
  // The result is dropped on purpose: the handler goes on in the same way whether the gate opened
  // or patience ran out.
  void Wait() const {
    (void)testutil::Eventually([this] { return open.load(); }, testutil::kPatience, 10ms);
  }
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = testing::MakeTestCert(dir_.path());
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
  }
  // The gate opens first, or a handler still waiting would hold up its server's end. The servers
  // go next, while the gate_ their handlers use still exists.
  void TearDown() override {
    gate_.open = true;
    servers_.clear();
  }

  // Starts a server over TLS (or plain) with the routes every test uses; it
  // lives until the test ends.
  TestServer* Serve(bool tls = true) {
    // No certificate means a server for plain HTTP.
    auto s = std::make_unique<TestServer>(tls ? &cert_ : nullptr);
    auto& srv = s->server();
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.method + " " + req.body;
      // Only the X- headers are echoed, so those that libcurl adds by itself, such as Host, do not
      // disturb an exact comparison.
      for (const auto& [k, v] : req.headers) {
        if (k.starts_with("X-")) out += "|" + k + "=" + v;
      }
      res.set_header("X-Seen", "yes");
      res.set_content(out, "text/plain");
    });
    srv.Post("/type", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "none",
          "text/plain");
    });
    srv.Get("/moved",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
    srv.Get("/target", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("target", "text/plain");
    });
    // The size is known to the tests below, which set limits under it and equal to it.
    srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
    // Sends nothing before the gate opens, not even a status line, so the client is left waiting
    // for headers.
    srv.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    // Sends the headers and five bytes, then stalls: the wait for headers is over while the body
    // remains unfinished.
    srv.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        gate_.Wait();
        sink.done();
        return true;
      });
    });
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(s->Start());
    servers_.push_back(std::move(s));
    // The pointer stays good when the vector grows, since only the unique_ptrs move and not the
    // servers.
    return servers_.back().get();
  }

  // The server's certificate serves as its own root, so the usual chain and host-name checks run
  // and pass.
  ClientOptions Trusting() const {
    ClientOptions o;
    o.ca_file = cert_.cert_path;
    return o;
  }

  testutil::TempDir dir_;
  testing::TestCert cert_;
  Gate gate_;
  std::vector<std::unique_ptr<TestServer>> servers_;
};

TEST_F(HttpTest, PostCarriesBodyAndHeadersAndReturnsTheAnswer) {
  auto s = Serve();
  Client client(Trusting());
  Request req;
  req.method = "POST";
  req.url = s->url() + "/echo";
  req.body = std::string(2 << 20, 'x');  // large enough for libcurl to want "100-continue"
  req.headers = {{"X-One", "1"}, {"Content-Type", "application/x-protobuf"}};
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  // The exact match shows that the 2 MiB arrived whole and that X-One was the sole X- header sent.
  EXPECT_EQ(res->body, "POST " + req.body + "|X-One=1");
  ASSERT_NE(res->Find("x-seen"), nullptr);
  EXPECT_EQ(*res->Find("X-SEEN"), "yes");
  EXPECT_EQ(res->Find("X-Absent"), nullptr);
}

// A content type is the caller's to send: libcurl would add a form's to
// every POST that names none, an empty one included.
TEST_F(HttpTest, APostCarriesOnlyTheContentTypeItNames) {
  auto s = Serve();
  Client client(Trusting());
  struct Case {
    std::string body;
    std::vector<Header> headers;
    std::string seen;
  };
  // The first two rows name no type, once with an empty body and once without; the server must see
  // no header in either case.
  const Case cases[] = {
      {"", {}, "none"},
      {"{}", {}, "none"},
      {"{}", {{"Content-Type", "application/json"}}, "application/json"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "POST";
    req.url = s->url() + "/type";
    req.body = c.body;
    req.headers = c.headers;
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, c.seen) << c.body;
  }
}

// Following the redirect would have given status 200 and the body "target", so the 302 and the
// empty body show that Do stopped at the first answer.
TEST_F(HttpTest, RedirectIsAnAnswerNotFollowed) {
  auto s = Serve();
  Client client(Trusting());
  auto res = client.Do(Request{.url = s->url() + "/moved"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  // A plain server, because http_proxy applies to plain http URLs.
  auto s = Serve(false);
  // A proxy that refuses every connection: used, it would fail the request.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    setenv(name, "http://127.0.0.1:1", 1);
  }
  Client client;
  auto res = client.Do(Request{.url = s->url() + "/target"});
  // The environment is shared by the whole process, so it is cleared before the assertions; a
  // failed ASSERT would return and leave the dead proxy to later tests.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "target");
}

TEST_F(HttpTest, BodyIsCutAtTheLimit) {
  auto s = Serve();
  Client client(Trusting());
  auto res = client.Do(Request{.url = s->url() + "/big", .max_body = 1000});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(1000, 'b'));
  EXPECT_TRUE(res->truncated);

  // The boundary: a limit equal to the body's length cuts nothing and must not set truncated.
  auto whole = client.Do(Request{.url = s->url() + "/big", .max_body = 100000});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 100000u);
}

TEST_F(HttpTest, SinkSeesStatusFirstAndCanStopOrFail) {
  auto s = Serve();
  Client client(Trusting());
  struct Case {
    const char* name;
    int stop_after;  // chunks taken before stopping; -1 never
    bool fail;
  };
  // chunks counts up from 1, so -1 is never reached and the first row reads the whole body. The
  // other two end at the first chunk, one as a success and one with an error.
  const Case cases[] = {{"whole", -1, false}, {"stop", 1, false}, {"fail", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seen = 0;
    int chunks = 0;
    int status = 0;
    Request req{.url = s->url() + "/big"};
    // libcurl calls the sink on the thread that runs Do, so it can write to these locals without a
    // lock.
    req.sink = [&](const Response& head, std::string_view chunk) -> errors::Result<bool> {
      status = head.status;
      seen += chunk.size();
      if (++chunks == c.stop_after) {
        if (c.fail) return errors::Fail("sink refused");
        return false;
      }
      return true;
    };
    auto res = client.Do(req);
    // The value was copied inside the sink, which shows that the status was already known when
    // body bytes arrived.
    EXPECT_EQ(status, 200);
    if (c.fail) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "sink refused");
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "");
    if (c.stop_after < 0) {
      EXPECT_EQ(seen, 100000u);
    } else {
      // Once the sink has said stop, no further chunk may reach it.
      EXPECT_EQ(chunks, 1);
    }
  }
}

TEST_F(HttpTest, DeadlinesEndWaitsWithATimeout) {
  auto s = Serve();
  Client client(Trusting());
  struct Case {
    const char* name;
    const char* path;
    Request req;
  };
  // Each path leaves just one limit to end the wait: "/drip" has sent its headers, so the deadline
  // must do it, while "/slow" sends none and runs into header_timeout.
  const Case cases[] = {
      {"whole exchange", "/drip", Request{.deadline = 300ms}},
      {"headers", "/slow", Request{.header_timeout = 300ms}},
  };
  // Copied, because the URL is known only once the server runs and is filled in for each row.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.req.url = s->url() + c.path;
    auto started = std::chrono::steady_clock::now();
    auto res = client.Do(c.req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(errors::Code::kTimeout)) << res.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

// The request sets neither a deadline nor a header_timeout, so it is the stop that has to end it.
TEST_F(HttpTest, StopWakesAWaitingRequest) {
  auto s = Serve();
  Client client(Trusting());
  std::stop_source stop;
  std::thread stopper([&] {
    // Gives Do time to connect and settle into its wait, so that the stop has a sleeping loop to
    // wake.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto res = client.Do(Request{.url = s->url() + "/drip"}, stop.get_token());
  // Joined before the assertions: a failed ASSERT would return and destroy a thread still
  // joinable, which ends the program.
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(errors::Code::kCanceled)) << res.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(HttpTest, CertificateChecks) {
  auto s = Serve();
  std::string seen_der;
  struct Case {
    const char* name;
    ClientOptions options;
    bool ok;
    const char* error_part;
  };
  ClientOptions pinned;
  // Accepts each peer but keeps the bytes it was shown for the comparison at the end.
  pinned.peer_check = [&](std::string_view der) -> errors::Status {
    seen_der = der;
    return {};
  };
  ClientOptions refusing;
  refusing.peer_check = [](std::string_view) -> errors::Status {
    return errors::Fail("not the peer we know");
  };
  // The same server meets four set-ups. With default options the system's roots do not know its
  // certificate; a peer_check then decides alone, and a refusal must carry its own text into Do's
  // error.
  const Case cases[] = {
      {"system roots refuse a self-signed peer", ClientOptions{}, false, "certificate"},
      {"its own root is trusted", Trusting(), true, ""},
      {"a check in place of the chain", pinned, true, ""},
      {"a refusing check", refusing, false, "not the peer we know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    auto res = client.Do(Request{.url = s->url() + "/target"});
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "target");
    } else {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().message().find(c.error_part), std::string::npos)
          << res.error().message();
    }
  }
  // Only the pinned check writes seen_der, so this proves that the check got the server's own
  // certificate in DER form.
  EXPECT_EQ(seen_der, cert_.der);
}

TEST_F(HttpTest, RefusedConnectionIsAnError) {
  Client client;
  auto s = Serve(false);
  // Taken while the server runs; after Stop nothing listens on that port and the connection is
  // refused.
  std::string url = s->url() + "/target";
  s->Stop();
  auto res = client.Do(Request{.url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(errors::Code::kIO)) << res.error().message();
}

// A stand-in resolver ("getent") first on the search path, so that no
// name is ever asked of a real DNS server.
class ResolverTest : public HttpTest {
 protected:
  // Can be called again within a test to change how the following lookups behave.
  void Resolver(const std::string& script) { bin_.Write("getent", script); }
  testutil::StandInPath bin_;
};

TEST_F(ResolverTest, ANameIsLookedUpWithinTheRequestsOwnLimits) {
  auto s = Serve(false);
  const std::string url = "http://ctl.example:" + std::to_string(s->port()) + "/target";
  // The script answers with the local address where the plain server listens, so reaching
  // "/target" shows that the client connected to what the lookup returned.
  Resolver("echo '127.0.0.1       STREAM ctl.example'\n");
  auto found = Client().Do(Request{.url = url});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->body, "target");

  // A resolver that never answers holds no request past its own limit,
  // and a stop ends the wait at once.
  Resolver("exec sleep 600\n");
  struct Case {
    const char* name;
    Request req;
    std::chrono::milliseconds connect;
    bool stopped;
    errors::Code want;
  };
  // Each row lets a different limit win. A deadline of 1500 ms is shorter than the 10 s for
  // connecting, the second row has no deadline and falls back on 1 s, and in the third the stop
  // comes long before 10 s.
  const Case cases[] = {
      {"the request's deadline", Request{.deadline = 1500ms}, 10s, false, errors::Code::kTimeout},
      {"the connect time-out", Request{}, 1s, false, errors::Code::kTimeout},
      {"a stop", Request{}, 10s, true, errors::Code::kCanceled},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.req.url = url;
    Client client(ClientOptions{.connect_timeout = c.connect});
    std::stop_source stop;
    // A jthread joins when it is destroyed, even if an ASSERT returns early. Declared after stop,
    // it goes first, so the source it uses is still there.
    std::optional<std::jthread> stopper;
    if (c.stopped) {
      stopper.emplace([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto res = client.Do(c.req, stop.get_token());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(c.want)) << res.error().message();
    // Far below the resolver's 600 seconds and below the 10 s connect time-out, so passing means
    // that the intended limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

}  // namespace
}  // namespace korvantile::http
