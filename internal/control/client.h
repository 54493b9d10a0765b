// Client speaks the agent's side of the controller protocol over HTTPS:
// enrolment, sync, the answer stream and the geo downloads. Messages are
// the protocol's binary encoding; every request past enrolment carries the
// bearer credential and the agent's hostname in their headers.
//
// The transport connects directly (no proxy), follows no redirect, accepts
// TLS 1.2 or later, must finish the handshake within 10 s and see the
// status line and headers within 30 s. With a pin, the controller's first
// certificate must have that fingerprint and the chain and host name are
// not checked; without one, the chain and host name are checked as usual.
// Nothing the client does is logged, so the credential and the join token
// never reach a log.
//
// Every call takes a stop token and a timeout (zero: none) and fails with
// Code::kCanceled once the token is asked to stop. A failed call leaves the
// client usable.
//
// Thread safety: immutable after construction; one task may sit in Stream
// while others call Sync and GetBytes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/errors/error.h"
#include "internal/http/client.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::control {

using std::chrono::milliseconds;

// What an enrolment gives the caller to store.
struct Enrolled {
  std::string credential;
  std::string fingerprint;  // the pin of the join token, empty when none
  std::string controller_version;
};

class Client {
 public:
  // url: the controller's base URL (trailing "/" removed here); fingerprint:
  // the pin, empty for none. ca_file, when not empty, names the roots
  // trusted in place of the system's.
  Client(std::string_view url, std::string hostname, std::string credential,
         std::string fingerprint, std::string agent_version, std::string min_controller,
         std::string ca_file = {});

  const std::string& url() const { return url_; }
  const std::string& credential() const { return credential_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& fingerprint() const { return fingerprint_; }

  // Posts the request (hostname, agent version and minimum controller
  // version filled in) to /v1/agent/sync. Status 200, or 401 with a
  // verdict, gives the answer; any other decodable answer fails with
  // "sync: controller answered <status>".
  errors::Result<v1::SyncResponse> Sync(v1::SyncRequest request, std::stop_token stop,
                                        milliseconds timeout) const;

  using OnFrame = std::function<errors::Status(v1::SyncResponse&)>;
  // Opens the answer stream and hands every frame to on_frame, in order, on
  // the calling thread. Returns only when the stream ends, always with an
  // error: an HTTPError for a status other than 200, "stream closed: ..."
  // when the body ends or breaks, the stop's error once stopped, or the
  // error of a refused frame or of on_frame.
  errors::Status Stream(std::string_view revision, uint64_t fleet, uint64_t lift, uint64_t order,
                        const OnFrame& on_frame, std::stop_token stop) const;

  // A GET below the base URL (the geo databases): the body of a 200 answer
  // of at most 64 MiB.
  errors::Result<std::string> GetBytes(std::string_view path, std::stop_token stop,
                                       milliseconds timeout) const;

  // The POST behind enrolment and sync: the HTTP status, the answer decoded
  // into *answer when the answer is declared as the protocol's encoding.
  errors::Result<int> Post(std::string_view path, const google::protobuf::Message& request,
                           google::protobuf::Message* answer, std::stop_token stop,
                           milliseconds timeout) const;

  // The stream's query: its six keys in byte order, escaped.
  static std::string StreamQuery(std::string_view agent_version, uint64_t fleet, uint64_t lift,
                                 std::string_view min_controller, uint64_t order,
                                 std::string_view revision);

 private:
  void Auth(http::Request* request) const;

  std::string url_;
  std::string hostname_;
  std::string credential_;
  std::string fingerprint_;
  std::string agent_version_;
  std::string min_controller_;
  http::Client http_;
};

// Enrols this machine with the join token (sent whole, "@" and pin
// included); the pin is taken from the token. The exchange is bounded by
// 30 s. A 200 answer without a credential, or a 401 decodable answer, fails
// with "enrolment refused (<status>)".
errors::Result<Enrolled> Enrol(std::string_view url, std::string_view join_token,
                               std::string hostname, std::string agent_version,
                               std::string min_controller, std::stop_token stop = {},
                               std::string ca_file = {});

}  // namespace korvantile::control
