#include "bench/replay.h"

#include <curl/curl.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace cbp::bench {
namespace {

std::size_t Discard(char*, std::size_t size, std::size_t n, void* counter) {
  *static_cast<long long*>(counter) += static_cast<long long>(size * n);
  return size * n;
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
  curl_slist* headers = nullptr;       // as recorded
  curl_slist* plainHeaders = nullptr;  // without Accept-Encoding
  ~Prepared() {
    curl_slist_free_all(headers);
    curl_slist_free_all(plainHeaders);
  }
};

Replayer::Replayer(std::string baseURL, const std::vector<fake::RecordedRequest>& requests)
    : base_(std::move(baseURL)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const auto& r : requests) {
    if (r.method != "GET") continue;
    auto p = std::make_unique<Prepared>();
    p->url = base_ + r.target;
    p->status = r.status;
    // An empty header value would make the library send its own default.
    const std::string accept = "Accept: " + (r.accept.empty() ? std::string("*/*") : r.accept);
    p->headers = curl_slist_append(p->headers, accept.c_str());
    p->plainHeaders = curl_slist_append(p->plainHeaders, accept.c_str());
    if (!r.acceptEncoding.empty()) {
      p->headers = curl_slist_append(p->headers, ("Accept-Encoding: " + r.acceptEncoding).c_str());
    }
    requests_.push_back(std::move(p));
  }
}

Replayer::~Replayer() = default;

Result<ReplayTotals> Replayer::Run() {
  Handle h;
  if (!h.curl) return Fail(Errorf("cannot make an HTTP client handle"));
  ReplayTotals totals;
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &totals.bodyBytes);
  curl_easy_setopt(h.curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_PROXY, "");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : requests_) {
    curl_easy_setopt(h.curl, CURLOPT_URL, p->url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, p->headers);
    if (CURLcode rc = curl_easy_perform(h.curl); rc != CURLE_OK) {
      return Fail(Errorf("GET %s: %s", p->url, curl_easy_strerror(rc)));
    }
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
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, p->plainHeaders);
    if (CURLcode rc = curl_easy_perform(h.curl); rc != CURLE_OK) {
      return Fail(Errorf("GET %s: %s", p->url, curl_easy_strerror(rc)));
    }
    ItemCounter counter;
    if (nlohmann::json::sax_parse(body, &counter) && counter.list) objects += counter.items;
  }
  return objects;
}

}  // namespace cbp::bench
