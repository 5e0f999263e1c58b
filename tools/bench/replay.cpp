/*
 * Sends a recorded list of GET requests again, one after another, and totals the time, CPU, faults
 * and bytes that takes. The constructor turns the recording into Prepared entries, which the
 * passes then share. Run plays them through curl, or hands over to RunTls, which speaks HTTP/1.1
 * itself over OpenSSL and reads through TlsReader, when the base URL is https. RunInChild forks
 * and calls Run in the child, passing the totals back through a pipe. CountListedObjects fetches
 * the same entries again to count list items, while ListedResources works from the log alone and
 * sends nothing.
 */
#include "bench/replay.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kube/http_answer.h"

namespace cbp::bench {
namespace {

// Must return the full size * n: curl takes a smaller number as a write error and aborts the
// transfer. The counter has to be a long long, as the cast shows.
std::size_t Discard(char*, std::size_t size, std::size_t n, void* counter) {
  *static_cast<long long*>(counter) += static_cast<long long>(size * n);
  return size * n;
}

// Notes whether the answer's body comes gzip-compressed.
std::size_t SeeEncoding(char* line, std::size_t size, std::size_t n, void* gzip) {
  constexpr std::string_view kName = "content-encoding:";
  const std::string_view header(line, size * n);
  // The length test comes first so that strncasecmp stays inside the line, which curl does not end
  // with a null byte. The flag is set here but not cleared, so Run resets it before each request.
  if (header.size() > kName.size() && strncasecmp(header.data(), kName.data(), kName.size()) == 0 &&
      header.find("gzip") != std::string_view::npos) {
    *static_cast<bool*>(gzip) = true;
  }
  return size * n;
}

// The reading covers the calling thread since it began, so a difference means something only
// between two readings on one thread. 1 s and 250000 us of user time count as 1000 + 250 = 1250
// ms.
double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

long ThreadMinorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Empties the thread's OpenSSL error queue, so that a later failure does not report these errors
// again. An empty queue falls back to errno, so call this right after the call that failed, before
// anything else can change errno.
std::string SslErrors() {
  std::string out;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    out += (out.empty() ? "" : "; ") + std::string(text);
  }
  return out.empty() ? std::strerror(errno) : out;
}

// Bytes read from the connection and not yet taken, read on demand.
class TlsReader {
 public:
  explicit TlsReader(SSL* ssl) : ssl_(ssl) {}

  // Reads until at least `n` bytes are waiting.
  Status Need(std::size_t n) {
    while (buffer_.size() - offset_ < n) {
      // Drops the taken bytes once they make up at least half the buffer. With 40000 bytes and
      // offset_ at 20000, 20000 are moved to drop 20000; the move is never larger than the drop,
      // which keeps the copying cheap.
      if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
      }
      const std::size_t used = buffer_.size();
      // Asks for a chunk at least, or for what is missing when that is more: with 4000 bytes
      // waiting, Need(4001) asks for 16384 and Need(100000) for 96000. SSL_read may return less,
      // hence the loop. The subtraction cannot wrap, since the loop runs only while fewer than n
      // bytes wait.
      const std::size_t want = std::max<std::size_t>(kChunk, n - (used - offset_));
      // Grows the string without zeroing the new space, which SSL_read is about to fill. Both
      // paths below then cut the string back, so that size() counts received bytes alone.
      buffer_.resize_and_overwrite(used + want, [](char*, std::size_t k) { return k; });
      const int got = SSL_read(ssl_, buffer_.data() + used, static_cast<int>(want));
      if (got <= 0) {
        buffer_.resize(used);
        return Fail(Errorf("reading the answer: %s", SslErrors()));
      }
      buffer_.resize(used + static_cast<std::size_t>(got));
    }
    return {};
  }

  // The waiting bytes up to and including `delimiter`, read as needed.
  Result<std::string_view> Until(std::string_view delimiter) {
    std::size_t scanned = 0;  // waiting bytes known not to start the delimiter
    for (;;) {
      const std::size_t at = buffer_.find(delimiter, offset_ + scanned);
      // The position found is absolute and Take wants a count from offset_: with offset_ 100 and a
      // 4-byte delimiter at 160, it takes 64 bytes. They are waiting already, so this Take reads
      // nothing.
      if (at != std::string::npos) return Take(at + delimiter.size() - offset_);
      const std::size_t waiting = buffer_.size() - offset_;
      // The delimiter may straddle two reads, so its length less one is searched again: with 10
      // bytes waiting and a 4-byte delimiter, scanned becomes 7 and the last 3 are looked at once
      // more. The count is relative to offset_, so it still holds after Need has moved the buffer.
      scanned = waiting >= delimiter.size() ? waiting - delimiter.size() + 1 : 0;
      if (auto ok = Need(waiting + 1); !ok) return Fail(ok.error());
    }
  }

  // The next `n` bytes, read as needed; valid until the next call.
  Result<std::string_view> Take(std::size_t n) {
    if (auto ok = Need(n); !ok) return Fail(ok.error());
    const std::string_view out(buffer_.data() + offset_, n);
    // Taking moves the offset and leaves the bytes in place, which is why the view survives until
    // a later Need erases or grows the buffer.
    offset_ += n;
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;  // one TLS record's worth
  // Borrowed: the SSL object must outlive the reader.
  SSL* ssl_;
  std::string buffer_;
  // Bytes before offset_ are taken, those from it on are waiting; it never passes buffer_.size().
  std::size_t offset_ = 0;
};

// Matches a header name without regard to case and sets value, a trimmed view into line, only on a
// match. The colon must follow the name directly, so "Content-Length" does not match a longer name
// that starts with it. The size test first makes the index valid.
bool HeaderIs(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      strncasecmp(line.data(), name.data(), name.size()) != 0) {
    return false;
  }
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
  *value = v;
  return true;
}

// Appends and never clears, so the caller empties the string between requests.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// Counts the members of a top-level "items" array without building the
// document: pages of a large namespace add up to hundreds of megabytes.
class ItemCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Counted whether or not the document is a list, because "kind" may come after "items"; the
  // caller looks at both once parsing is done.
  long long items = 0;
  bool list = false;  // the top-level "kind" ends in "List"

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ == "kind") list = s.ends_with("List");
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // Keys of nested objects are ignored, so key_ still names the top-level member whose value is
    // being read.
    if (depth_ == 1) key_ = k;
    return true;
  }
  // Returning false makes sax_parse return false, by which the caller skips a malformed answer.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Value() {
    // Depth 1 is inside the top-level object and depth 2 inside one of its members, so values
    // nested deeper in an item are not counted.
    if (depth_ == 2 && inItems_) ++items;
    return true;
  }
  bool Open() {
    // Counts the opening value at the depth it stands in, before going deeper. In
    // {"items":[{"a":1},{"b":2}]} the array opens at depth 1 and is not counted, both objects open
    // at depth 2 and are, and the numbers at depth 3 are not: 2 items.
    Value();
    if (depth_ == 1) inItems_ = key_ == "items";
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) inItems_ = false;
    return true;
  }
  int depth_ = 0;
  bool inItems_ = false;
  std::string key_;
};

// An easy handle that keeps its connection between requests.
struct Handle {
  // May be null when curl cannot make a handle; users test it before setting options.
  CURL* curl = curl_easy_init();
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

// One recorded GET, made ready once and reused by later passes. It owns the curl header list,
// which curl reads in place during a transfer and does not copy, so an entry must outlive the
// requests made with it.
struct Replayer::Prepared {
  std::string url;
  std::string target, accept;  // as recorded; the TLS client sends them itself
  int status = 0;
  curl_slist* headers = nullptr;  // Accept, as recorded
  std::string acceptEncoding;     // as recorded; empty when none was sent
  ~Prepared() { curl_slist_free_all(headers); }
};

// The OpenSSL side of the HTTPS client, set up once: the context trusts the
// server's authority alone and reads ahead through a large buffer, so that
// one read(2) takes in several TLS records.
struct Replayer::TlsClient {
  // Stays null when OpenSSL cannot make a context; error is then set, and SSL_CTX_free accepts
  // null.
  SSL_CTX* ctx = nullptr;
  std::string host;  // an IP address
  int port = 0;
  std::string hostHeader, authorization;  // "Host: ...\r\n", "Authorization: ...\r\n" or ""
  std::string error;                       // why the context could not be set up
  ~TlsClient() { SSL_CTX_free(ctx); }
};

// Splits an https base URL for the TLS client, loads the CA certificates and prepares the GET
// entries in recorded order. It has no result to fail with, so a TLS setup error is kept in
// tls_->error and RunTls reports it.
Replayer::Replayer(std::string baseUrl, const std::vector<fake::RecordedRequest>& requests,
                   ReplayTls tls)
    : base_(std::move(baseUrl)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (base_.starts_with("https://")) {
    tls_ = std::make_unique<TlsClient>();
    const std::string authority = base_.substr(8);
    const std::size_t colon = authority.rfind(':');
    tls_->host = authority.substr(0, colon);
    tls_->port = colon == std::string::npos ? 443 : std::atoi(authority.c_str() + colon + 1);
    tls_->hostHeader = "Host: " + authority + "\r\n";
    if (!tls.bearerToken.empty()) {
      tls_->authorization = "Authorization: Bearer " + tls.bearerToken + "\r\n";
    }
    tls_->ctx = SSL_CTX_new(TLS_client_method());
    if (tls_->ctx != nullptr) {
      SSL_CTX* ctx = tls_->ctx;
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
      // Lets SSL_read go on by itself after a record without application data, such as a TLS 1.3
      // session ticket. Without it such a read could return no data, which TlsReader takes as a
      // failure.
      SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
      SSL_CTX_set_read_ahead(ctx, 1);
      SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
      // Makes the handshake fail when the certificate does not chain to the loaded authority. The
      // address is checked too, but RunTls sets that for its connection.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      // The BIO reads caPem in place, so the string must live until BIO_free.
      BIO* bio = BIO_new_mem_buf(tls.caPem.data(), static_cast<int>(tls.caPem.size()));
      int loaded = 0;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference to the certificate, so the one held here is freed
        // either way.
        loaded += X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1;
        X509_free(cert);
      }
      BIO_free(bio);
      // The loop ends when no further certificate can be read, which leaves an error in the queue
      // even at the plain end of the data. Left there, it would turn up in a later SslErrors text.
      ERR_clear_error();
      if (loaded == 0) tls_->error = "no CA certificate given";
    } else {
      tls_->error = SslErrors();
    }
  }
  for (const auto& r : requests) {
    if (r.method != "GET") continue;
    auto p = std::make_unique<Prepared>();
    p->url = base_ + r.target;
    p->target = r.target;
    p->accept = r.accept.empty() ? std::string("*/*") : r.accept;
    p->status = r.status;
    // An empty header value would make the library send its own default.
    const std::string accept = "Accept: " + (r.accept.empty() ? std::string("*/*") : r.accept);
    p->headers = curl_slist_append(p->headers, accept.c_str());
    p->acceptEncoding = r.acceptEncoding;
    requests_.push_back(std::move(p));
  }
}

// Defined here because the unique_ptr members need Prepared and TlsClient to be complete types.
Replayer::~Replayer() = default;

namespace {

// The wall time, CPU time and minor page faults of one pass, on the thread
// that runs it.
struct PassClock {
  // Members start in declaration order, so the wall clock starts last and Stop reads it first: the
  // getrusage calls stay out of the wall time.
  const double cpuStart = ThreadCpuMs();
  const long faultsStart = ThreadMinorFaults();
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void Stop(ReplayTotals& totals) const {
    totals.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    totals.cpuMs = ThreadCpuMs() - cpuStart;
    totals.minorFaults = ThreadMinorFaults() - faultsStart;
  }
};

}  // namespace

// Makes a new handle for the pass, so the connection is not one left from an earlier pass. A
// failed transfer or an unexpected status ends the pass, and the totals so far are dropped.
Result<ReplayTotals> Replayer::Run() {
  if (tls_) return RunTls();
  Handle h;
  if (!h.curl) return Fail(Errorf("cannot make an HTTP client handle"));
  ReplayTotals totals;
  bool gzip = false;
  // The body reaches Discard as the plugin holds it: the client sends the
  // recorded Accept-Encoding itself and inflates what comes compressed.
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, Discard);
  // curl adds straight into the totals through Discard, so the sum runs over all requests without
  // a reset.
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &totals.bodyBytes);
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, SeeEncoding);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &gzip);
  curl_easy_setopt(h.curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_PROXY, "");
  const PassClock clock;
  for (const auto& p : requests_) {
    curl_easy_setopt(h.curl, CURLOPT_URL, p->url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, p->headers);
    // Options stay on the handle between requests, so this is set anew even when nothing was
    // recorded: null stops both the header and the decoding left from the request before.
    curl_easy_setopt(h.curl, CURLOPT_ACCEPT_ENCODING,
                     p->acceptEncoding.empty() ? nullptr : p->acceptEncoding.c_str());
    gzip = false;
    if (CURLcode rc = curl_easy_perform(h.curl); rc != CURLE_OK) {
      return Fail(Errorf("GET %s: %s", p->url, curl_easy_strerror(rc)));
    }
    curl_off_t wire = 0;
    curl_easy_getinfo(h.curl, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    totals.wireBodyBytes += wire;
    totals.compressedBodies += gzip;
    long status = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != p->status) {
      return Fail(Errorf("GET %s: status %d, the plugin saw %d", p->url, static_cast<int>(status),
                         p->status));
    }
    // Counts the new connections of the last transfer alone: three requests over one kept
    // connection add 1 + 0 + 0.
    long connects = 0;
    curl_easy_getinfo(h.curl, CURLINFO_NUM_CONNECTS, &connects);
    totals.connections += connects;
    ++totals.requests;
  }
  clock.Stop(totals);
  return totals;
}

// Sends one request at a time and reads its answer to the last byte before the next, since
// leftover bytes would be taken for the start of the following answer.
Result<ReplayTotals> Replayer::RunTls() {
  if (!tls_->error.empty()) return Fail(Errorf("TLS client: %s", tls_->error));
  ReplayTotals totals;
  // Started before the socket is made, so connecting and the handshake are part of the measured
  // pass.
  const PassClock clock;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: %s", std::strerror(errno)));
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(tls_->ctx), SSL_free);
  // SSL_set_fd does not hand the descriptor over to the SSL object, so SSL_free leaves it open and
  // this closes it on every return below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(tls_->port));
  // Accepts numeric IPv4 only; a host name is refused here, not looked up.
  if (inet_pton(AF_INET, tls_->host.c_str(), &address.sin_addr) != 1) {
    return Fail(Errorf("%q is not an IPv4 address", tls_->host));
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Errorf("connect to %s: %s", base_, std::strerror(errno)));
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The expected address must be set before SSL_connect, because the certificate is checked
  // against it during the handshake. The null test for SSL_new comes first and guards the calls
  // after it.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), tls_->host.c_str()) != 1 ||
      SSL_connect(ssl.get()) != 1) {
    return Fail(Errorf("TLS handshake with %s: %s", base_, SslErrors()));
  }
  totals.connections = 1;

  TlsReader reader(ssl.get());
  std::string request, chunked, inflated;
  for (const auto& p : requests_) {
    request = "GET " + p->target + " HTTP/1.1\r\n" + tls_->hostHeader + tls_->authorization +
              "Accept: " + p->accept + "\r\n";
    if (!p->acceptEncoding.empty()) request += "Accept-Encoding: " + p->acceptEncoding + "\r\n";
    request += "\r\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
      return Fail(Errorf("GET %s: sending: %s", p->target, SslErrors()));
    }
    auto head = reader.Until("\r\n\r\n");
    if (!head) return Fail(Errorf("GET %s: %s", p->target, head.error().Text()));
    int status = 0;
    // -1 means no usable Content-Length: from_chars leaves it alone when the value is not a
    // number. 0 is a valid, empty body.
    long long length = -1;
    bool gzip = false, isChunked = false;
    // These views point into the reader's buffer, so the head is parsed to its end before the body
    // is read.
    std::string_view rest = *head;
    for (bool first = true; !rest.empty(); first = false) {
      // The head ends in an empty line, so a line end is always found and the last round sees an
      // empty line, which matches no header.
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      std::string_view value;
      if (first) {
        // In "HTTP/1.1 200 OK" the status digits sit at offsets 9 to 11, so a line needs 12
        // characters before they may be read.
        if (line.size() < 12 || !line.starts_with("HTTP/1.")) {
          return Fail(Errorf("GET %s: not an HTTP status line", p->target));
        }
        std::from_chars(line.data() + 9, line.data() + 12, status);
      } else if (HeaderIs(line, "Content-Length", &value)) {
        std::from_chars(value.data(), value.data() + value.size(), length);
      } else if (HeaderIs(line, "Content-Encoding", &value)) {
        gzip = value.find("gzip") != std::string_view::npos;
      } else if (HeaderIs(line, "Transfer-Encoding", &value)) {
        isChunked = value.find("chunked") != std::string_view::npos;
      }
    }
    std::string_view body;
    // Tested before the length, as chunked coding overrides Content-Length in HTTP.
    if (isChunked) {
      chunked.clear();
      for (;;) {
        auto sizeLine = reader.Until("\r\n");
        if (!sizeLine) return Fail(Errorf("GET %s: %s", p->target, sizeLine.error().Text()));
        std::size_t size = 0;
        // Chunk sizes are hexadecimal and parsing stops at the first other character: "1f4\r\n"
        // gives 500, and so does "1f4" followed by an extension.
        std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
        // The 2 extra bytes are the line end after the chunk's data, taken so that the next size
        // line starts in the right place.
        auto data = reader.Take(size + 2);
        if (!data) return Fail(Errorf("GET %s: %s", p->target, data.error().Text()));
        if (size == 0) break;
        // Copied because the next read may move the buffer this view points into.
        chunked.append(data->data(), size);
      }
      body = chunked;
    } else if (length >= 0) {
      auto data = reader.Take(static_cast<std::size_t>(length));
      if (!data) return Fail(Errorf("GET %s: %s", p->target, data.error().Text()));
      body = *data;
    } else {
      return Fail(Errorf("GET %s: the answer has neither a length nor chunks", p->target));
    }
    // Chunk size lines and headers are left out: this is the body as sent, before inflating.
    totals.wireBodyBytes += static_cast<long long>(body.size());
    if (gzip) {
      if (auto ok = kube::Gunzip(body, inflated); !ok) {
        return Fail(Errorf("GET %s: %s", p->target, ok.error().Text()));
      }
      totals.bodyBytes += static_cast<long long>(inflated.size());
      ++totals.compressedBodies;
    } else {
      totals.bodyBytes += static_cast<long long>(body.size());
    }
    if (status != p->status) {
      return Fail(Errorf("GET %s: status %d, the plugin saw %d", p->target, status, p->status));
    }
    ++totals.requests;
  }
  clock.Stop(totals);
  return totals;
}

// Uses three pipes: a byte on go starts the child's pass, the Report comes back on back, and a
// byte on end lets the child leave. done runs between the last two, while the child is still
// alive.
Result<ReplayTotals> Replayer::RunInChild(const std::function<Status(pid_t)>& ready,
                                          const std::function<Status()>& done) {
  // What the child hands back through its pipe.
  struct Report {
    // Crosses the pipe as raw bytes, so it must hold plain values and no pointers or strings.
    // Error text is cut to 511 characters and a null byte.
    bool ok = false;
    ReplayTotals totals;
    char error[512] = {};
  };
  int go[2], back[2], end[2];
  // Close-on-exec keeps the pipe ends out of programs that ready may start.
  if (pipe2(go, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  if (pipe2(back, O_CLOEXEC) != 0 || pipe2(end, O_CLOEXEC) != 0) {
    return Fail(Errorf("pipe: %s", std::strerror(errno)));
  }
  const pid_t pid = fork();
  if (pid < 0) return Fail(Errorf("fork: %s", std::strerror(errno)));
  if (pid == 0) {
    // Only this thread lives on in the child: it runs the pass and leaves
    // without running the parent's destructors.
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(1);
    Report report;
    auto totals = Run();
    if (totals) {
      report.ok = true;
      report.totals = *totals;
    } else {
      std::snprintf(report.error, sizeof report.error, "%s", totals.error().Text().c_str());
    }
    if (write(back[1], &report, sizeof report) != sizeof report) _exit(1);
    (void)!read(end[0], &c, 1);
    _exit(0);
  }
  // With the parent's copy of back[1] closed, a child that dies without reporting shows up as end
  // of file in the read below; otherwise that read would wait forever.
  for (int fd : {go[0], back[1], end[0]}) close(fd);
  auto finish = [&](Result<ReplayTotals> out) -> Result<ReplayTotals> {
    for (int fd : {go[1], back[0], end[1]}) close(fd);
    // The child holds its own copies of the write ends, so closing the parent's does not wake it
    // from a read. On failure it is killed, or waitpid could block.
    if (!out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
  };
  if (auto ok = ready(pid); !ok) return finish(Fail(ok.error()));
  if (write(go[1], "g", 1) != 1) return finish(Fail(Errorf("cannot start the replaying child")));
  Report report;
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(back[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return finish(Fail(Errorf("the replaying child ended without a report")));
    got += static_cast<std::size_t>(n);
  }
  // Called even when the child reported a failed pass; the child's error then takes precedence
  // over one from done.
  const Status finished = done();
  (void)!write(end[1], "e", 1);
  if (!report.ok) return finish(Fail(Errorf("%s", std::string(report.error))));
  if (!finished) return finish(Fail(finished.error()));
  return finish(report.totals);
}

// Leaves the status unchecked: an answer whose kind does not end in "List", or that does not
// parse, adds nothing. A failed transfer fails the whole count.
Result<long long> Replayer::CountListedObjects() {
  Handle h;
  if (!h.curl) return Fail(Errorf("cannot make an HTTP client handle"));
  std::string body;
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_PROXY, "");
  long long objects = 0;
  for (const auto& p : requests_) {
    body.clear();
    curl_easy_setopt(h.curl, CURLOPT_URL, p->url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, p->headers);
    if (CURLcode rc = curl_easy_perform(h.curl); rc != CURLE_OK) {
      return Fail(Errorf("GET %s: %s", p->url, curl_easy_strerror(rc)));
    }
    // New for each answer, since the counter keeps its depth, key and totals and has no reset.
    ItemCounter counter;
    if (nlohmann::json::sax_parse(body, &counter) && counter.list) objects += counter.items;
  }
  return objects;
}

std::vector<std::string> ListedResources(const std::vector<fake::RecordedRequest>& log,
                                         const std::string& ns) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : log) {
    const std::size_t q = r.target.find('?');
    if (q == std::string::npos) continue;
    const std::string query = r.target.substr(q + 1);
    // Takes a target with "limit=" in its query for a list. Its further pages name the same
    // resource and are dropped by seen below.
    if (query.find("limit=") == std::string::npos ||
        query.find("labelSelector=") != std::string::npos) {
      continue;
    }
    std::vector<std::string> seg;
    // Leaves out the leading slash and the query: "/api/v1/pods?limit=5" gives api, v1, pods.
    std::stringstream path(r.target.substr(1, q - 1));
    for (std::string s; std::getline(path, s, '/');) seg.push_back(s);
    std::string name;
    if (seg.size() == 3 && seg[0] == "api") name = seg[2];
    if (seg.size() == 5 && seg[0] == "api" && seg[2] == "namespaces" && seg[3] == ns) name = seg[4];
    // /apis/apps/v1/deployments becomes "deployments.v1.apps". The namespaced form has two more
    // segments; with a namespace other than ns, name stays empty and the request is skipped.
    if (seg.size() == 4 && seg[0] == "apis") name = seg[3] + "." + seg[2] + "." + seg[1];
    if (seg.size() == 6 && seg[0] == "apis" && seg[3] == "namespaces" && seg[4] == ns) {
      name = seg[5] + "." + seg[2] + "." + seg[1];
    }
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
  }
  return out;
}

}  // namespace cbp::bench
