/*
 * Runs each request on libcurl handles of its own. Do has Resolve look up the host name, then
 * turns the transfer loop, in which OnHeader and OnBody fill a Transfer on Do's stack and
 * VerifyPeer may refuse the peer. These callbacks can give libcurl only a number, so they leave
 * the real reason in the Transfer, and Do reads it after the loop to choose between an answer and
 * an error. The Transfer, the request body, the lists and the error buffer must therefore stay in
 * place until the transfer is over.
 */
#include "internal/http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/netaddr/addr.h"
#include "internal/resolve/lookup.h"
#include "internal/text/strings.h"

namespace korvantile::http {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for socket activity may last before the deadlines are
// checked again; a stop wakes the wait at once.
constexpr int kPollMillis = 200;
// libcurl's receive buffer: large bodies (answers of tens of MiB) arrive in
// pieces of this size, each one a turn of the transfer loop.
constexpr long kReceiveBuffer = 512 << 10;

// Clients may be built on several threads at once; call_once runs the set-up a single time and
// makes the others wait until it is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ToLowerASCII(a) == text::ToLowerASCII(b);
}

// Everything one transfer's callbacks share.
struct Transfer {
  // Both pointers are borrowed. They stay valid because Do does not return before its transfer has
  // ended.
  const Request* request = nullptr;
  const ClientOptions* options = nullptr;
  Response response;
  // Set at the blank line that ends a final answer's headers; from then on header_timeout no
  // longer applies.
  bool headers_done = false;
  // Tells a wanted stop from a real write failure, as libcurl reports CURLE_WRITE_ERROR for both.
  bool stopped_by_reader = false;
  std::optional<errors::Error> reader_error;
  std::optional<errors::Error> peer_error;
};

// Gets one header line per call, not ended by a zero byte. Returning anything but n would fail the
// transfer, so lines that cannot be used are still accepted.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  std::string_view trimmed = text::TrimSpace(line);
  if (trimmed.starts_with("HTTP/")) {
    // A new status line: an interim answer (1xx) may come before the final
    // one, so only the last block of headers is kept.
    t->response.headers.clear();
    t->response.status = 0;
    size_t sp = trimmed.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      // "HTTP/1.1 200 OK" goes 2, 20, 200 and ends at the blank. Breaking off past 999 keeps a
      // long run of digits from overflowing the int.
      for (size_t i = sp + 1; i < trimmed.size() && trimmed[i] >= '0' && trimmed[i] <= '9'; ++i) {
        status = status * 10 + (trimmed[i] - '0');
        if (status > 999) break;
      }
      t->response.status = status;
    }
    return n;
  }
  if (trimmed.empty()) {
    // The blank line after an interim 100 arrives with a status below 200, so the wait for the
    // final answer goes on.
    if (t->response.status >= 200) t->headers_done = true;
    return n;
  }
  // Only the first colon separates: "Host: a:80" gives the value "a:80".
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.push_back(Header{std::string(text::TrimSpace(trimmed.substr(0, colon))),
                                       std::string(text::TrimSpace(trimmed.substr(colon + 1)))});
  return n;
}

// Returning less than n makes libcurl abort the transfer, so each path that returns 0 first
// records why. With a sink, response.body stays empty and max_body plays no part.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view chunk(data, n);
  if (t->request->sink) {
    errors::Result<bool> more = t->request->sink(t->response, chunk);
    if (!more) {
      t->reader_error = std::move(more.error());
      return 0;
    }
    if (!*more) {
      t->stopped_by_reader = true;
      return 0;
    }
    return n;
  }
  // The body never grows past max_body, so the subtraction cannot wrap. With a limit of 1000 and
  // two chunks of 600, the second finds room for 400, keeps those and sets truncated; a body of
  // exactly 1000 does not.
  const size_t room = t->request->max_body - t->response.body.size();
  if (n > room) {
    t->response.body.append(chunk.substr(0, room));
    t->response.truncated = true;
    t->stopped_by_reader = true;
    return 0;
  }
  t->response.body.append(chunk);
  return n;
}

// Replaces OpenSSL's chain verification with the client's PeerCheck.
int VerifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string der;
  // The certificate is borrowed from the store and must not be freed. Without one, der stays empty
  // and the check still runs.
  if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr) {
    // The first call only measures. The second writes and moves the pointer it is given, hence the
    // separate variable out.
    int len = i2d_X509(leaf, nullptr);
    if (len > 0) {
      der.resize(static_cast<size_t>(len));
      auto* out = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(leaf, &out);
    }
  }
  errors::Status ok = t->options->peer_check(der);
  if (ok) return 1;
  // OpenSSL carries on just an error number, so the check's own words are kept here for
  // TransportError.
  t->peer_error = std::move(ok.error());
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// libcurl calls this before the handshake; user is the Transfer, handed on so that VerifyPeer gets
// it as its arg.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), VerifyPeer, user);
  return CURLE_OK;
}

// This and the next three deleters let unique_ptr own libcurl objects, so each early return frees
// them.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a URL as libcurl reads it; "" when it has none.
std::string URLPart(CURLU* u, CURLUPart part, unsigned int flags) {
  // libcurl allocates the text, which must go back through curl_free once it is copied.
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// The host name and port the URL connects to; none when it names an
// address (or nothing libcurl reads), which needs no lookup.
struct Named {
  std::string host;
  std::string port;
};
std::optional<Named> NamedHost(const std::string& url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  // A URL that libcurl cannot read counts as having no name; the transfer itself then reports the
  // fault.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // The default-port flag fills in the scheme's port when the URL names none, such as 443 for
  // https.
  Named n{URLPart(u.get(), CURLUPART_HOST, 0), URLPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (n.host.empty() || n.port.empty() || n.host.starts_with('[') ||
      netaddr::Addr::Parse(n.host).has_value()) {
    return std::nullopt;
  }
  return n;
}

// Joins libcurl's general text with the details of this transfer. A refusal by the peer check
// takes precedence, and its error goes along with the new one in place of a plain time-out or I/O
// code.
errors::Error TransportError(const Transfer& t, CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail[0] != '\0') {
    message += ": ";
    message += detail;
  }
  if (t.peer_error) {
    return errors::Error(message + ": " + t.peer_error->message(), *t.peer_error);
  }
  errors::Code kind = code == CURLE_OPERATION_TIMEDOUT ? errors::Code::kTimeout : errors::Code::kIO;
  return errors::Error(std::move(message), kind);
}

}  // namespace

// The pointer leads into headers, so it is good only while this Response lives and its headers
// stay unchanged.
const std::string* Response::Find(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

// Success has two forms: null when the URL needs no lookup, or a list that the caller must free.
errors::Result<curl_slist*> Client::Resolve(const Request& request, std::stop_token stop) const {
  const std::optional<Named> named = NamedHost(request.url);
  if (!named) return nullptr;
  std::chrono::milliseconds limit = options_.connect_timeout;
  // A zero deadline means none and must stay out of the minimum. With a connect time-out of 10000
  // ms, a deadline of 1500 ms gives a limit of 1500.
  if (request.deadline.count() > 0) limit = std::min(limit, request.deadline);
  const Clock::time_point start = Clock::now();
  const std::vector<netaddr::Addr> found = resolve::LookupHost(named->host, limit, stop);
  // Checked before the empty result, or a stopped lookup could pass for an unknown host.
  if (stop.stop_requested()) return errors::Fail("http: request stopped", errors::Code::kCanceled);
  if (found.empty()) {
    // The lookup returns only a list, so the time spent is what tells a time-out from a name that
    // was not found.
    if (Clock::now() - start >= limit) {
      return errors::Fail("http: no address for " + named->host + " within " +
                              std::to_string(limit.count()) + " ms",
                          errors::Code::kTimeout);
    }
    return errors::Fail("http: could not resolve host " + named->host, errors::Code::kIO);
  }
  // The entry reads host:port:address,address. IPv6 addresses go in brackets to keep their colons
  // apart from the separators.
  std::string entry = named->host + ":" + named->port + ":";
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) entry += ",";
    const std::string text = found[i].ToString();
    entry += found[i].Is4() ? text : "[" + text + "]";
  }
  return curl_slist_append(nullptr, entry.c_str());
}

errors::Result<Response> Client::Do(const Request& request, std::stop_token stop) const {
  // Taken before the lookup, so its time counts towards both the deadline and header_timeout.
  const Clock::time_point start = Clock::now();
  // The name is looked up first, within the request's own limits and its
  // stop; libcurl then connects to what was found. (Its own resolver may
  // wait for a silent DNS server well past every time-out, and cannot be
  // stopped.)
  auto looked_up = Resolve(request, stop);
  if (!looked_up) return errors::Fail(std::move(looked_up.error()));
  // Declared before the easy handle and so freed after it, as libcurl uses the list during the
  // transfer.
  std::unique_ptr<curl_slist, SlistDeleter> resolved(*looked_up);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return errors::Fail("http: cannot start a transfer");
  CURL* e = easy.get();

  Transfer t;
  t.request = &request;
  t.options = &options_;
  char detail[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // The append returns the head of the list, or null with the old list untouched. Ownership is
    // therefore given up only on success, which avoids freeing the list twice.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  // libcurl asks for "100-continue" before large bodies; that costs a round
  // trip and is a header the caller did not set.
  add_header("Expect:");
  // Nor does a POST get libcurl's form content type unless the caller names it.
  bool typed = false;
  for (const Header& h : request.headers) typed = typed || EqualFoldASCII(h.name, "Content-Type");
  if (!typed) add_header("Content-Type:");
  for (const Header& h : request.headers) add_header(h.name + ": " + h.value);

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  if (resolved) curl_easy_setopt(e, CURLOPT_RESOLVE, resolved.get());
  if (request.deadline.count() > 0) {
    // What the lookup left of the deadline.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Zero would mean no limit to libcurl. With a deadline of 300 ms and 350 spent, the -50 left
    // becomes 1, which expires almost at once.
    const auto left = std::max<std::chrono::milliseconds>(request.deadline - spent,
                                                          std::chrono::milliseconds(1));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body. The explicit size lets the body hold
    // zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // Replaces only the method's name, so a PUT with a body is sent the way a POST is, under its
    // own name.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  // Stays on with a peer_check too: OpenSSL would otherwise carry on with the handshake after a
  // refusal.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  if (options_.peer_check) {
    // The check replaces the chain and the host name; a resumed session would
    // skip it, so sessions are not cached.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return errors::Fail("http: cannot start a transfer");
  }
  CURLM* m = multi.get();
  // curl_multi_wakeup may be called from another thread. Declared after multi, the callback is
  // unregistered first, and its destructor waits for a running call, so it never meets a freed
  // handle.
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

  std::optional<errors::Error> failure;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      failure = errors::Error("http: transfer failed", errors::Code::kIO);
      break;
    }
    // Comes before the stop check, so an answer completed in this turn is still returned.
    if (running == 0) break;
    if (stop.stop_requested()) {
      failure = errors::Error("http: request stopped", errors::Code::kCanceled);
      break;
    }
    // Looked at once per turn, so an idle wait may run up to kPollMillis over: a limit of 300 ms
    // can end near 500.
    if (request.header_timeout.count() > 0 && !t.headers_done &&
        Clock::now() - start > request.header_timeout) {
      failure = errors::Error(
          "http: no answer within " + std::to_string(request.header_timeout.count()) + " ms",
          errors::Code::kTimeout);
      break;
    }
    curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr);
  }

  CURLcode result = CURLE_OK;
  if (!failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  // The easy handle must leave the multi handle before either is freed.
  curl_multi_remove_handle(m, e);
  if (failure) return errors::Fail(std::move(*failure));
  // A sink's error also shows up as CURLE_WRITE_ERROR, so it is looked at before the result code.
  // After that, a write error with stopped_by_reader set is a success with the body read so far.
  if (t.reader_error) return errors::Fail(std::move(*t.reader_error));
  if (result == CURLE_WRITE_ERROR && t.stopped_by_reader) return std::move(t.response);
  if (result != CURLE_OK) return errors::Fail(TransportError(t, result, detail));
  return std::move(t.response);
}

}  // namespace korvantile::http
