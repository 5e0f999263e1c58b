// Measures decoding of one metadata-only list page as the API server sends
// it: 500 items of about 1 KB of metadata each, with labels, annotations,
// owner references and the members the decoder skips (managedFields,
// finalizers, timestamps). Reports the decoded bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kube/page_decoder.h"

namespace {

std::string Item(int i) {
  char buf[2048];
  const int n = std::snprintf(
      buf, sizeof buf,
      R"({"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":{)"
      R"("name":"worker-md-0-7f9c6d8b5-%05d","generateName":"worker-md-0-7f9c6d8b5-",)"
      R"("namespace":"cluster-prod-eu1","uid":"3f1c2a9e-8b7d-4e6f-9a1b-%012d",)"
      R"("resourceVersion":"%d","generation":3,"creationTimestamp":"2024-05-17T09:21:44Z",)"
      R"("labels":{"cluster.x-k8s.io/cluster-name":"prod-eu1",)"
      R"("cluster.x-k8s.io/deployment-name":"worker-md-0",)"
      R"("cluster.x-k8s.io/set-name":"worker-md-0-7f9c6d8b5",)"
      R"("machine-template-hash":"3957284613","topology.kubernetes.io/zone":"eu-1b"},)"
      R"("annotations":{"controlplane.cluster.x-k8s.io/remediation-for":)"
      R"("{\"machine\":\"worker-md-0-7f9c6d8b5-%05d\",\"timestamp\":\"2024-05-17T09:21:44Z\",\"retryCount\":1}",)"
      R"("machine.cluster.x-k8s.io/exclude-node-draining":"",)"
      R"("note":"caf\u00e9 \u2192 na\u00efve"},)"
      R"("ownerReferences":[{"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"MachineSet",)"
      R"("name":"worker-md-0-7f9c6d8b5","uid":"9d0e1f2a-3b4c-5d6e-7f80-91a2b3c4d5e6",)"
      R"("controller":true,"blockOwnerDeletion":true}],)"
      R"("finalizers":["machine.cluster.x-k8s.io"],)"
      R"("managedFields":[{"manager":"manager","operation":"Update","apiVersion":"cluster.x-k8s.io/v1beta1",)"
      R"("time":"2024-05-17T09:21:44Z","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{)"
      R"("f:labels":{".":{},"f:cluster.x-k8s.io/cluster-name":{},"f:machine-template-hash":{}},)"
      R"("f:ownerReferences":{".":{},"k:{\"uid\":\"9d0e1f2a\"}":{}}},"f:spec":{"f:version":{}}}}]}})",
      i, i, 1000000 + i, i);
  // snprintf returns the full length of the text even when it cuts it off, so a longer template
  // must still fit in buf with its terminator for n to be a valid length.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string Page(int items) {
  std::string page =
      R"({"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1",)"
      R"("metadata":{"resourceVersion":"1234567","continue":"eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6MTIzNDU2Nywic3RhcnQiOiJ3b3JrZXIifQ"},)"
      R"("items":[)";
  for (int i = 0; i < items; ++i) {
    // JSON allows no comma after the last element, so the comma goes before each item but the
    // first.
    if (i) page += ',';
    page += Item(i);
  }
  page += "]}";
  return page;
}

void BM_DecodeMetadataList(benchmark::State& state) {
  // Body, decoder and page are made before the loop, so the timed part is the decoding alone, into
  // the same page each round.
  std::string body = Page(static_cast<int>(state.range(0)));
  const std::size_t size = body.size();
  cbp::kube::PageDecoder decoder;
  cbp::kube::MetadataPage page;
  for (auto _ : state) {
    auto st = decoder.DecodeMetadataList(body, page);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(page.Items.data());
  }
  // The page holds the last round's result. A decoder that added to page.Items would leave 1000
  // after two rounds of 500 and end here.
  if (page.Items.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("wrong number of items");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // The value is for one round; the counter multiplies it by the rounds and divides by the time. A
  // page of 750000 bytes decoded 1000 times in 0.5 s gives 1500.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["page_KB"] = static_cast<double>(size) / 1e3;
}
BENCHMARK(BM_DecodeMetadataList)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
