// Measures inflating gzip answers: the plugin's own inflater
// (kube::Gunzip, libdeflate's whole-buffer decompressor) against zlib's
// streaming inflate as the plugin drove it before. The bodies are metadata-only
// list pages of the generated 1x namespace as the fake API server serves
// them (a page of 100 Machines, the plugin's page size, and one of about
// 1 MiB), compressed as the server compresses them. Reports the inflated
// bytes per second.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bench/namespace_generator.h"
#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/gzip.h"
#include "kube/http_answer.h"
#include "plugin/core/discoverer.h"
#include "support/build_paths.h"
#include "util/error.h"

namespace cbp::bench {
namespace {

using kube::kMaxBodyBytes;  // the largest inflated body the plugin accepts
constexpr std::size_t kLargePageBytes = 1u << 20;
constexpr const char* kMetadataAccept =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json";
constexpr const char* kMachines = "/apis/cluster.x-k8s.io/v1beta1/namespaces/fleet/machines";

// One answer body, plain and as the server sends it to a gzip client.
struct Body {
  std::string plain, gzip;
  int items = 0;
};

struct Bodies {
  Body page, large;
  std::string error;  // why the bodies could not be made
};

// Inflates `in` into `out` as the plugin's client once did: one streaming
// inflate over the whole body, the output grown (uncleared) from four
// times the input, members one after another, bounded at kMaxBodyBytes.
Status InflateLikeThePlugin(const std::string& in, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Errorf("gzip: out of memory"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  Status status;
  std::size_t produced = 0;
  for (;;) {
    if (produced > kMaxBodyBytes) {
      status = Fail(Errorf("gzip: the answer inflates to more than %d bytes",
                           static_cast<long long>(kMaxBodyBytes)));
      break;
    }
    if (out.size() - produced < 64 * 1024) {
      const std::size_t grown = std::min<std::size_t>(
          std::max<std::size_t>(out.size() * 2, in.size() * 4 + 64 * 1024), kMaxBodyBytes + 64 * 1024);
      out.resize_and_overwrite(grown, [grown](char*, std::size_t) { return grown; });
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
    const uInt before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      status = Fail(Errorf("gzip: unexpected EOF"));
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = Fail(Errorf("gzip: %s", zs.msg != nullptr ? zs.msg : "invalid data"));
      break;
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return status;
}

// A metadata-only page of `limit` Machines from `server`, and its gzip form.
Result<Body> FetchPage(fake::FakeApiServer& server, int limit) {
  httplib::Client client("127.0.0.1", server.Port());
  auto answer = client.Get(Sprintf("%s?limit=%d", kMachines, limit),
                           httplib::Headers{{"Accept", kMetadataAccept}});
  if (!answer || answer->status != 200) {
    return Fail(Errorf("GET %s: no page (%d)", kMachines, answer ? answer->status : 0));
  }
  Body body;
  body.plain = answer->body;
  body.items = limit;
  auto gzip = fake::GzipCompress(body.plain);
  if (!gzip) return Fail(gzip.error());
  body.gzip = std::move(*gzip);
  return body;
}

Result<Bodies> MakeBodies() {
  auto sample =
      fake::FakeApiServer::LoadConfig(cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
  if (!sample) return Fail(sample.error());
  auto generated = GenerateNamespace(NamespaceShape{}, sample->resources);
  if (!generated) return Fail(generated.error());
  fake::ServerOptions options;
  options.resources = std::move(generated->resources);
  options.objectDocuments = std::move(generated->documents);
  auto server = fake::FakeApiServer::Start(std::move(options));
  if (!server) return Fail(server.error());
  Bodies bodies;
  auto page = FetchPage(**server, static_cast<int>(core::kListPageSize));
  if (!page) return Fail(page.error());
  bodies.page = std::move(*page);
  // As many Machines as make about 1 MiB.
  const int items = static_cast<int>(
      (kLargePageBytes * bodies.page.items + bodies.page.plain.size() - 1) / bodies.page.plain.size());
  auto large = FetchPage(**server, items);
  if (!large) return Fail(large.error());
  bodies.large = std::move(*large);
  if (bodies.large.plain.size() < kLargePageBytes * 9 / 10) {
    return Fail(Errorf("a page of %d Machines holds %d bytes only", items,
                       static_cast<long long>(bodies.large.plain.size())));
  }
  return bodies;
}

// The bodies, made once for every benchmark.
const Bodies& GeneratedBodies() {
  static const Bodies bodies = [] {
    auto made = MakeBodies();
    if (!made) {
      Bodies failed;
      failed.error = made.error().Text();
      return failed;
    }
    return std::move(*made);
  }();
  return bodies;
}

// The body to inflate, once `inflate` is seen to give its plain form back;
// nullptr (the benchmark skipped) otherwise.
template <typename Inflate>
const Body* Pick(benchmark::State& state, bool large, const Inflate& inflate) {
  const Bodies& bodies = GeneratedBodies();
  if (!bodies.error.empty()) {
    state.SkipWithError(bodies.error.c_str());
    return nullptr;
  }
  const Body* body = large ? &bodies.large : &bodies.page;
  std::string out;
  if (auto ok = inflate(body->gzip, out); !ok) {
    state.SkipWithError(ok.error().Text().c_str());
    return nullptr;
  }
  if (out != body->plain) {
    state.SkipWithError("the inflated body differs from the plain one");
    return nullptr;
  }
  return body;
}

void Report(benchmark::State& state, const Body& body) {
  const double size = static_cast<double>(body.plain.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.plain.size()));
  state.counters["MB/s"] = benchmark::Counter(size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["items"] = body.items;
  state.counters["plain_KB"] = size / 1e3;
  state.counters["gzip_KB"] = static_cast<double>(body.gzip.size()) / 1e3;
}

// `inflate` over the chosen body, a fresh body per answer.
template <typename Inflate>
void RunInflate(benchmark::State& state, bool large, const Inflate& inflate) {
  const Body* body = Pick(state, large, inflate);
  if (body == nullptr) return;
  for (auto _ : state) {
    std::string out;
    if (auto ok = inflate(body->gzip, out); !ok) {
      state.SkipWithError(ok.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, *body);
}

// zlib, as the plugin inflated before: a fresh stream per answer.
void BM_InflateZlib(benchmark::State& state, bool large) { RunInflate(state, large, InflateLikeThePlugin); }

// The plugin's inflater: libdeflate, one decompressor per thread.
void BM_InflateLibdeflate(benchmark::State& state, bool large) {
  RunInflate(state, large, [](const std::string& in, std::string& out) { return kube::Gunzip(in, out); });
}

BENCHMARK_CAPTURE(BM_InflateZlib, page_of_100, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InflateLibdeflate, page_of_100, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InflateZlib, page_of_1MiB, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InflateLibdeflate, page_of_1MiB, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cbp::bench
