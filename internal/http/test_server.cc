/*
 * Creates a self-signed certificate with OpenSSL and runs an httplib server on its own thread. The
 * two halves meet in the PEM files: MakeTestCert writes them, and the TestServer constructor
 * passes their paths to SSLServer, so the certificate has to exist first. Start binds the port
 * before it launches the thread, which makes url() usable once Start returns true.
 */
#include "internal/http/test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace korvantile::http::testing {
namespace {

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool WritePem(const std::string& path, EVP_PKEY* key, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = key != nullptr
                ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                : PEM_write_X509(f, cert) == 1;
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // errors that appear only when buffered data is flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

errors::Result<TestCert> MakeTestCert(const std::string& dir, const std::string& name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return errors::Fail("test cert: cannot allocate");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key.get());
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The name is copied, so this must follow the CN entry; otherwise issuer and subject would
  // differ.
  X509_set_issuer_name(c, subject);
  if (!AddExtension(c, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
      !AddExtension(c, NID_basic_constraints, "critical,CA:TRUE")) {
    return errors::Fail("test cert: cannot add extensions");
  }
  // The signature covers the fields set above, so nothing in the certificate may change after
  // this.
  if (X509_sign(c, key.get(), EVP_sha256()) == 0) return errors::Fail("test cert: cannot sign");

  TestCert out;
  out.cert_path = dir + "/" + name + ".pem";
  out.key_path = dir + "/" + name + "-key.pem";
  if (!WritePem(out.cert_path, nullptr, c) || !WritePem(out.key_path, key.get(), nullptr)) {
    return errors::Fail("test cert: cannot write into " + dir);
  }
  // The first call only measures. The second writes and moves p past the end, which is why p is a
  // separate pointer.
  int len = i2d_X509(c, nullptr);
  out.der.resize(static_cast<size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(c, &p);
  return out;
}

TestServer::TestServer(const TestCert* cert) {
  if (cert != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(cert->cert_path.c_str(), cert->key_path.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

TestServer::~TestServer() { Stop(); }

bool TestServer::Start() {
  // Certificate or key files that SSLServer could not load show up here, not in the constructor.
  if (!server_->is_valid()) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so wait for it.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    // With up to 5000 rounds the wait lasts about five seconds, or somewhat more, before Start
    // gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_->is_running();
}

void TestServer::Stop() {
  // Not joinable before Start or after an earlier Stop, so repeated calls, the destructor's
  // included, do nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace korvantile::http::testing
