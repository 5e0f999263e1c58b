// Test helper: the identifiers of an Execute reply and of an expected list
// as multisets of (group, resource, namespace, name), so that a reply
// compares with its expectation whatever the order, duplicates included.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BackupItemAction.pb.h"
#include "fixtures/sample_cluster_expected.h"

namespace cbp::testing {

using Id = std::tuple<std::string, std::string, std::string, std::string>;

inline std::multiset<Id> Ids(const generated::ExecuteResponse& reply) {
  std::multiset<Id> out;
  for (const auto& id : reply.additionalitems()) {
    out.emplace(id.group(), id.resource(), id.namespace_(), id.name());
  }
  return out;
}

inline std::multiset<Id> Ids(const std::vector<fixtures::ExpectedId>& ids) {
  std::multiset<Id> out;
  for (const auto& id : ids) out.emplace(id.group, id.resource, id.ns, id.name);
  return out;
}

}  // namespace cbp::testing
