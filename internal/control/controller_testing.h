// StandInController is the fleet controller of the link's tests: an HTTPS
// server on loopback with a throwaway certificate that answers syncs from a
// script (then "OK" with every sanction acknowledged), serves the geo
// databases and holds the answer stream as told (503 unless told
// otherwise). It records every sync request it got. Test-only.
//
// Thread safety: the server's handlers run on its threads; every method may
// be called from the test's; one lock (mu_).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/test_server.h"
#include "internal/tlsutil/fingerprint.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::control::testing {

inline constexpr std::string_view kProtobuf = "application/x-protobuf";

// What the stand-in answers to one sync.
struct Reply {
  int status = 200;
  v1::SyncResponse answer;
};

class StandInController {
 public:
  // The certificate is written into dir, which must exist.
  explicit StandInController(const std::string& dir) {
    auto cert = http::testing::MakeTestCert(dir);
    if (!cert) return;
    cert_ = *cert;
    server_ = std::make_unique<http::testing::TestServer>(&cert_);
    server_->server().Post("/v1/agent/sync", [this](const httplib::Request& req,
                                                    httplib::Response& res) { Sync(req, res); });
    server_->server().Get(R"(/v1/agent/geoip/(country|asn))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            {
                              std::lock_guard lock(mu_);
                              fetched_.push_back(req.matches[1]);
                            }
                            res.set_content("db-bytes", "application/octet-stream");
                          });
    server_->server().Get("/v1/agent/stream",
                          [this](const httplib::Request&, httplib::Response& res) {
                            std::function<void(httplib::Response&)> stream;
                            {
                              std::lock_guard lock(mu_);
                              stream = stream_;
                            }
                            stream(res);
                          });
  }
  ~StandInController() {
    release_ = true;
    if (server_) server_->Stop();
  }
  StandInController(const StandInController&) = delete;
  StandInController& operator=(const StandInController&) = delete;

  bool Start() { return server_ && server_->Start(); }
  std::string url() const { return server_->url(); }
  const http::testing::TestCert& cert() const { return cert_; }
  // The pin a join token for this controller carries.
  std::string pin() const { return tlsutil::FingerprintDER(cert_.der); }

  // The answers to the next syncs, in order.
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  std::vector<v1::SyncRequest> Syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  // Waits until n syncs came in all; false after the time, by default a
  // minute, which a loaded machine's TLS session and the agent's loop take
  // well within (a quiet one: milliseconds).
  bool WaitSyncs(size_t n, std::chrono::seconds within = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, within, [&] { return syncs_.size() >= n; });
  }
  // The geo kinds downloaded, in order.
  std::vector<std::string> Fetched() {
    std::lock_guard lock(mu_);
    return fetched_;
  }
  // How the stream answers.
  void SetStream(std::function<void(httplib::Response&)> stream) {
    std::lock_guard lock(mu_);
    stream_ = std::move(stream);
  }
  // The stream is held open without a frame until the stand-in ends.
  void HoldStream() {
    SetStream([this](httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            while (!release_.load()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sink.done();
            return true;
          });
    });
  }

 private:
  void Sync(const httplib::Request& req, httplib::Response& res) {
    v1::SyncRequest got;
    got.ParseFromString(req.body);
    Reply reply;
    {
      std::lock_guard lock(mu_);
      syncs_.push_back(got);
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      } else {
        reply.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
        reply.answer.set_acked_cursor(got.sanctions_cursor());
      }
    }
    arrived_.notify_all();
    res.status = reply.status;
    if (reply.status == 200 || reply.status == 401) {
      res.set_content(reply.answer.SerializeAsString(), std::string(kProtobuf));
    } else {
      res.set_content("down for maintenance", "text/plain");
    }
  }

  http::testing::TestCert cert_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Reply> script_;            // guarded by mu_
  std::vector<v1::SyncRequest> syncs_;  // guarded by mu_
  std::vector<std::string> fetched_;    // guarded by mu_
  std::function<void(httplib::Response&)> stream_ = [](httplib::Response& res) {
    res.status = 503;
  };  // guarded by mu_
  std::atomic<bool> release_{false};
};

}  // namespace korvantile::control::testing
