// The ownership graph over the eligible objects of one collection: nodes
// keyed by UID, each with the nodes whose owner references name it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kube/object_meta.h"
#include "plugin/framework/logger.h"

namespace cbp::action {

// One vertex. The record belongs to the list the graph was built from.
struct Node {
  const kube::ObjectMeta* resource = nullptr;
  std::vector<Node*> dependents;  // in the order they were attached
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
  Status Build(const std::vector<kube::ObjectMeta>& records);

  // The node of `uid`, or nullptr.
  const Node* GetNode(const std::string& uid) const;

  // The nodes that pass every condition of `option`, in the order their
  // objects entered the graph.
  Result<std::vector<const Node*>> ListNodes(const ListNodeOption& option) const;

  // The node's record and every record below it, each once. Ends on
  // cycles in the owner relation.
  static std::vector<const kube::ObjectMeta*> ListDependentResources(const Node& node);

  std::size_t Size() const { return order_.size(); }
  bool IsRoot(const std::string& uid) const { return rootNodes_.contains(uid); }

 private:
  Status build(const kube::ObjectMeta& record,
               const std::unordered_map<std::string_view, const kube::ObjectMeta*>& byUID);

  FieldLogger logger_;
  std::unordered_map<std::string, std::unique_ptr<Node>> allNodes_;
  std::unordered_map<std::string, Node*> rootNodes_;
  std::vector<Node*> order_;  // allNodes_ in insertion order, for stable queries
};

}  // namespace cbp::action
