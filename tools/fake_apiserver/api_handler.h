// Answers GET requests from the resource table, the discovery documents and
// the object store: discovery, lists (label selectors, paging), gets, in
// whole, metadata-only or table form. Stateless and safe to call from many
// threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fake_apiserver/api_status.h"
#include "fake_apiserver/object_store.h"
#include "fake_apiserver/resource_table.h"

namespace cbp::fake {

// Decoded query parameters (the HTTP library's representation).
using QueryParams = std::multimap<std::string, std::string>;

class ApiHandler {
 public:
  // Keeps references to `table` and `store`; both must outlive the handler.
  ApiHandler(const ResourceTable& table, const ObjectStore& store,
             std::unordered_map<std::string, std::string> discovery);

  // The answer to GET `path` (without query) with `query` and the Accept
  // header `accept`.
  ApiResponse Get(std::string_view path, const QueryParams& query, std::string_view accept) const;

 private:
  ApiResponse List(const RequestPath& p, int id, const QueryParams& query,
                   std::string_view accept) const;
  ApiResponse GetObject(int id, std::string_view version, std::string_view ns,
                        std::string_view name, std::string_view sub, const QueryParams& query,
                        std::string_view accept) const;

  const ResourceTable& table_;
  const ObjectStore& store_;
  std::unordered_map<std::string, std::string> discovery_;
  std::string resourceVersion_;  // the store's, as text
};

// A short age such as "45s", "12m", "5h", "3d" or "2y" for `seconds`.
std::string ShortAge(std::int64_t seconds);

}  // namespace cbp::fake
