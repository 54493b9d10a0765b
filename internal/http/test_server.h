// Test-only stand-ins for HTTP peers: a throwaway self-signed certificate for
// the loopback address and a cpp-httplib server (HTTPS with that certificate,
// or plain HTTP) listening on 127.0.0.1 at a free port on its own thread.
//
// Register handlers on server() before Start(); the server stops and its
// thread is joined when the TestServer ends. Not safe for concurrent use of
// one TestServer; handlers run on the server's threads.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/errors/error.h"

namespace korvantile::http::testing {

struct TestCert {
  std::string cert_path;  // PEM certificate, usable as a trusted root
  std::string key_path;   // PEM private key
  std::string der;        // the certificate's DER bytes
};

// A new key and self-signed certificate for "localhost" and 127.0.0.1,
// written as cert.pem and key.pem into dir (which must exist).
errors::Result<TestCert> MakeTestCert(const std::string& dir, const std::string& name = "cert");

class TestServer {
 public:
  // HTTPS with the certificate, or plain HTTP when cert is null.
  explicit TestServer(const TestCert* cert);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds a free port on 127.0.0.1 and serves on a thread; false on failure.
  bool Start();
  void Stop();
  // "https://127.0.0.1:<port>" (or http://).
  std::string url() const;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvantile::http::testing
