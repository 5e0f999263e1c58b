// The ownership graph over the eligible objects of one collection: nodes
// keyed by UID, each with the nodes whose owner references name it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/object_meta.h"
#include "kube/record_store.h"
#include "plugin/framework/logger.h"

namespace cbp::core {

// One vertex. The record belongs to the list the graph was built from.
struct Node {
  const kube::ObjectRecord* resource = nullptr;
  std::span<const Node* const> dependents;  // in the order they were attached
  bool root = false;  // no owner of the object is among the eligible objects
};

// Selects nodes; an empty field places no condition.
struct ListNodeOption {
  std::string LabelSelector;
  std::string Kind;
  std::string Namespace;
  std::string Name;
};

class Graph {
 public:
  // An empty graph logging to `logger`.
  explicit Graph(FieldLogger logger) : logger_(std::move(logger)) {}

  // Replaces the content with the objects of `records`, linked by the UIDs
  // of their owner references. `records` must outlive the graph.
  Status Build(const kube::RecordStore& records);

  // Build over records the graph keeps a compact copy of.
  Status Build(const std::vector<kube::ObjectMeta>& records);

  // The node of `uid`, or nullptr.
  const Node* GetNode(std::string_view uid) const;

  // The nodes that pass every condition of `option`, in the order their
  // objects entered the graph.
  Result<std::vector<const Node*>> ListNodes(const ListNodeOption& option) const;

  // How many nodes of `kind` the graph holds in `ns`.
  std::size_t CountNodes(std::string_view kind, std::string_view ns) const;

  // The node's record and every record below it, each once. Ends on
  // cycles in the owner relation.
  static std::vector<const kube::ObjectRecord*> ListDependentResources(const Node& node);

  std::size_t Size() const { return nodes_.size(); }
  bool IsRoot(std::string_view uid) const {
    const Node* node = GetNode(uid);
    return node != nullptr && node->root;
  }

  // Heap bytes the graph holds (without the records), for measurement.
  std::size_t Bytes() const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The slot of `uid` in slots_: the one holding an index whose UID
  // (given by `uidOf`) is `uid`, or the empty slot where it would go.
  template <typename UIDOf>
  std::size_t slotOf(std::string_view uid, UIDOf uidOf) const;

  // Fills byKind_ and byLabel_ from nodes_.
  void buildIndexes();

  FieldLogger logger_;
  std::unique_ptr<kube::RecordStore> owned_;  // the records of Build(vector)
  std::vector<Node> nodes_;                   // in the order objects entered the graph
  std::vector<const Node*> dependents_;       // every node's dependents, node after node
  std::vector<std::uint32_t> slots_;          // open-addressed UID index into nodes_
  // The nodes of each kind, and with each label ("key\nvalue"), in graph
  // order: queries that name either look at those nodes only.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> byKind_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> byLabel_;
};

}  // namespace cbp::core
