// Client makes HTTP and HTTPS requests over libcurl for every part of the
// system that talks to a peer: the controller link, hooks, abuse reports.
//
// Contract: Do sends one request and returns the answer, or an error for a
// request that never got one (connection, TLS, deadline, stop). Any status
// is an answer, not an error: callers judge statuses themselves. Redirects
// are never followed, proxy settings of the environment are ignored, TLS 1.2
// is the lowest version accepted, no Content-Type goes out unless the
// request names one, and nothing is logged (libcurl's verbose
// output stays off, so credentials in headers never reach a log). A request
// wakes as soon as its stop token is asked to stop and then fails with
// Code::kCanceled; a passed deadline fails with Code::kTimeout.
//
// A host name is looked up before the connection, in a process of its own
// (resolve::LookupHost) bounded by the request's deadline and the connect
// time-out, whichever is shorter, and ended by a stop: a DNS server that
// never answers holds a request no longer than its own limit.
//
// Each request opens its own connection; options that judge the peer
// (PeerCheck, trusted roots) are fixed per Client.
//
// Thread safety: a Client is immutable after construction; Do may be called
// from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

struct curl_slist;

namespace korvantile::http {

struct Header {
  std::string name;
  std::string value;
};

// What the peer answered.
struct Response {
  int status = 0;
  // In the order received, names as sent, values without surrounding blanks.
  std::vector<Header> headers;
  // The body (empty when a BodySink took it).
  std::string body;
  // The body went past Request::max_body; the rest was not read.
  bool truncated = false;

  // The value of the first header of that name (ASCII case ignored), or
  // nullptr.
  const std::string* Find(std::string_view name) const;
};

// Judges the peer's first certificate (DER; empty when it showed none) in
// place of the usual chain and host-name checks; an error fails the
// handshake and becomes part of Do's error.
using PeerCheck = std::function<errors::Status(std::string_view leaf_der)>;

// Takes the body as it arrives, once the status and headers are known.
// Returns true to go on, false to stop reading (Do then succeeds), or an
// error, which ends the request and is what Do returns.
using BodySink = std::function<errors::Result<bool>(const Response& head, std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Bounds the whole exchange, body included; zero means none.
  std::chrono::milliseconds deadline{0};
  // Bounds the wait for the status line and headers, counted from the start
  // of the request; zero means none.
  std::chrono::milliseconds header_timeout{0};
  // Bytes of body kept in Response::body when there is no sink.
  size_t max_body = 64 << 20;
  BodySink sink;
};

struct ClientOptions {
  // Bounds the connection and the TLS handshake.
  std::chrono::milliseconds connect_timeout{10000};
  // When set, replaces the chain and host-name checks.
  PeerCheck peer_check;
  // A PEM file of roots trusted in place of the system's; empty: the system's.
  std::string ca_file;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  errors::Result<Response> Do(const Request& request, std::stop_token stop = {}) const;

 private:
  // The entry of CURLOPT_RESOLVE for the URL's host name (null for an
  // address), looked up within the request's limits.
  errors::Result<curl_slist*> Resolve(const Request& request, std::stop_token stop) const;

  ClientOptions options_;
};

}  // namespace korvantile::http
