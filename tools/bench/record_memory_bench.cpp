// Measures what the listed objects of a large management namespace cost:
// the metadata-only list pages of the generated namespace (one resource at
// a time, kListPageSize objects a page, as the server sends them) decoded
// into the records the collectors keep, and the ownership graph over them.
//
// BM_DecodePages reports the time to decode one page into the kept records
// and the heap allocations made per object. BM_ListAndGraph reports the heap
// bytes held per listed object once the list and the graph are built
// (mallinfo2 before and after), graph included.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/namespace_generator.h"
#include "fake_apiserver/fake_apiserver.h"
#include "kube/page_decoder.h"
#include "plugin/core/discoverer.h"
#include "plugin/core/graph.h"
#include "support/build_paths.h"

// Counts the heap allocations made through operator new.
namespace {
std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: inlined into a caller, the free() would meet a pointer the
// compiler sees coming from operator new, and it would take the pair for a
// mismatch (it cannot see that this operator new calls malloc).
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nlohmann::json;

// The pages of one resource, with the API version, kind and resource name
// its records get.
struct Resource {
  std::string apiVersion, kind, name;
  std::vector<std::string> pages;
};

struct Namespace {
  std::vector<Resource> resources;
  std::size_t objects = 0, pages = 0;
};

// The namespace of the default shape (300 clusters), as metadata pages:
// the objects of the management namespace grouped by type in the order the
// generator made them.
const Namespace& Generated() {
  static const Namespace made = [] {
    Namespace out;
    auto config = cbp::fake::FakeApiServer::LoadConfig(
        cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
    if (!config) std::abort();
    const cbp::bench::NamespaceShape shape;
    auto generated = cbp::bench::GenerateNamespace(shape, config->resources);
    if (!generated) std::abort();
    // The served name of each kind, by API version and kind.
    std::map<std::pair<std::string, std::string>, std::string> plurals;
    for (const cbp::fake::ResourceType& type : generated->resources) {
      for (const std::string& version : type.versions) {
        plurals.emplace(std::make_pair(cbp::kube::APIVersionString(type.group, version), type.kind),
                        type.plural);
      }
    }
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    std::vector<std::vector<json>> items;
    for (const std::string& document : generated->documents) {
      json parsed = json::parse(document);
      for (json& object : parsed["items"]) {
        json& meta = object["metadata"];
        if (meta.value("namespace", "") != shape.ns) continue;
        const auto key = std::make_pair(object.value("apiVersion", ""), object.value("kind", ""));
        auto [at, added] = index.emplace(key, out.resources.size());
        if (added) {
          out.resources.push_back({key.first, key.second, plurals[key], {}});
          items.emplace_back();
        }
        items[at->second].push_back(
            {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", meta}});
      }
    }
    constexpr std::size_t kPage = cbp::core::kListPageSize;
    for (std::size_t r = 0; r < items.size(); ++r) {
      for (std::size_t first = 0; first < items[r].size(); first += kPage) {
        json page{{"kind", "PartialObjectMetadataList"},
                  {"apiVersion", "meta.k8s.io/v1"},
                  {"metadata", {{"resourceVersion", "1"}}},
                  {"items", json::array()}};
        const std::size_t end = std::min(items[r].size(), first + kPage);
        if (end < items[r].size()) page["metadata"]["continue"] = std::to_string(end);
        for (std::size_t k = first; k < end; ++k) page["items"].push_back(items[r][k]);
        out.resources[r].pages.push_back(page.dump());
        ++out.pages;
      }
      out.objects += items[r].size();
    }
    return out;
  }();
  return made;
}

// Decodes every page of the namespace into one list, the way the
// discoverer lists: each resource's pages into compact records, each
// record given the type of its resource.
cbp::kube::RecordStore ListAll(cbp::kube::PageDecoder& decoder) {
  cbp::kube::RecordStore all;
  std::string token;
  for (const Resource& resource : Generated().resources) {
    const std::size_t first = all.size();
    for (std::string page : resource.pages) {
      if (!decoder.DecodeMetadataRecords(page, all, token)) std::abort();
    }
    all.SetType(first, resource.apiVersion, resource.kind, resource.name);
  }
  all.Seal();
  return all;
}

// The same pages decoded into plain records (the test-friendly form).
std::vector<cbp::kube::ObjectMeta> ListAllPlain(cbp::kube::PageDecoder& decoder) {
  std::vector<cbp::kube::ObjectMeta> all;
  for (const Resource& resource : Generated().resources) {
    for (std::string page : resource.pages) {
      cbp::kube::MetadataPage decoded;
      if (!decoder.DecodeMetadataList(page, decoded)) std::abort();
      for (auto& record : decoded.Items) {
        record.APIVersion = resource.apiVersion;
        record.Kind = resource.kind;
        all.push_back(std::move(record));
      }
    }
  }
  return all;
}

template <typename List>
void DecodePages(benchmark::State& state, List list) {
  const Namespace& ns = Generated();
  cbp::kube::PageDecoder decoder;
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = allocations;
    auto all = list(decoder);
    allocated += allocations - before;
    benchmark::DoNotOptimize(&all);
    state.PauseTiming();
    all = {};
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(ns.objects);
  state.counters["pages"] = static_cast<double>(ns.pages);
  state.counters["us_per_page"] = benchmark::Counter(
      static_cast<double>(ns.pages) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_object"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations() * ns.objects);
}

// Into the compact records the collectors keep.
void BM_DecodePages(benchmark::State& state) { DecodePages(state, ListAll); }
BENCHMARK(BM_DecodePages)->Unit(benchmark::kMillisecond);

// Into plain records, for comparison.
void BM_DecodePagesPlain(benchmark::State& state) { DecodePages(state, ListAllPlain); }
BENCHMARK(BM_DecodePagesPlain)->Unit(benchmark::kMillisecond);

void BM_ListAndGraph(benchmark::State& state) {
  const Namespace& ns = Generated();
  cbp::kube::PageDecoder decoder;
  std::size_t held = 0, listHeld = 0;
  const cbp::FieldLogger logger =
      cbp::NewPluginLogger().WithField("bench", true);
  logger.GetLogger()->SetLevel(cbp::Level::kWarning);
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    {
      cbp::kube::RecordStore all = ListAll(decoder);
      const std::size_t listed = mallinfo2().uordblks;
      cbp::core::Graph graph(logger);
      if (!graph.Build(all)) std::abort();
      state.PauseTiming();
      held = mallinfo2().uordblks - before;
      listHeld = listed - before;
      state.ResumeTiming();
      benchmark::DoNotOptimize(graph.Size());
    }
  }
  const double objects = static_cast<double>(ns.objects);
  state.counters["objects"] = objects;
  state.counters["bytes_per_object"] = static_cast<double>(held) / objects;
  state.counters["list_bytes_per_object"] = static_cast<double>(listHeld) / objects;
  state.counters["graph_bytes_per_object"] = static_cast<double>(held - listHeld) / objects;
}
BENCHMARK(BM_ListAndGraph)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
