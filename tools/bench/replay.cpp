#include "bench/replay.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/resource.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace cbp::bench {
namespace {

std::size_t Discard(char*, std::size_t size, std::size_t n, void* counter) {
  *static_cast<long long*>(counter) += static_cast<long long>(size * n);
  return size * n;
}

// Notes whether the answer's body comes gzip-compressed.
std::size_t SeeEncoding(char* line, std::size_t size, std::size_t n, void* gzip) {
  constexpr std::string_view kName = "content-encoding:";
  const std::string_view header(line, size * n);
  if (header.size() > kName.size() && strncasecmp(header.data(), kName.data(), kName.size()) == 0 &&
      header.find("gzip") != std::string_view::npos) {
    *static_cast<bool*>(gzip) = true;
  }
  return size * n;
}

double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// Counts the members of a top-level "items" array without building the
// document: pages of a large namespace add up to hundreds of megabytes.
class ItemCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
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
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Value() {
    if (depth_ == 2 && inItems_) ++items;
    return true;
  }
  bool Open() {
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
  CURL* curl = curl_easy_init();
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

struct Replayer::Prepared {
  std::string url;
  int status = 0;
  curl_slist* headers = nullptr;  // Accept, as recorded
  std::string acceptEncoding;     // as recorded; empty when none was sent
  ~Prepared() { curl_slist_free_all(headers); }
};

Replayer::Replayer(std::string baseUrl, const std::vector<fake::RecordedRequest>& requests)
    : base_(std::move(baseUrl)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const auto& r : requests) {
    if (r.method != "GET") continue;
    auto p = std::make_unique<Prepared>();
    p->url = base_ + r.target;
    p->status = r.status;
    // An empty header value would make the library send its own default.
    const std::string accept = "Accept: " + (r.accept.empty() ? std::string("*/*") : r.accept);
    p->headers = curl_slist_append(p->headers, accept.c_str());
    p->acceptEncoding = r.acceptEncoding;
    requests_.push_back(std::move(p));
  }
}

Replayer::~Replayer() = default;

Result<ReplayTotals> Replayer::Run() {
  Handle h;
  if (!h.curl) return Fail(Errorf("cannot make an HTTP client handle"));
  ReplayTotals totals;
  bool gzip = false;
  // The body reaches Discard as the plugin holds it: the client sends the
  // recorded Accept-Encoding itself and inflates what comes compressed.
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &totals.bodyBytes);
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, SeeEncoding);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &gzip);
  curl_easy_setopt(h.curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_PROXY, "");
  const double cpuStart = ThreadCpuMs();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : requests_) {
    curl_easy_setopt(h.curl, CURLOPT_URL, p->url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, p->headers);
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
    long connects = 0;
    curl_easy_getinfo(h.curl, CURLINFO_NUM_CONNECTS, &connects);
    totals.connections += connects;
    ++totals.requests;
  }
  totals.wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  totals.cpuMs = ThreadCpuMs() - cpuStart;
  return totals;
}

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
    ItemCounter counter;
    if (nlohmann::json::sax_parse(body, &counter) && counter.list) objects += counter.items;
  }
  return objects;
}

}  // namespace cbp::bench
