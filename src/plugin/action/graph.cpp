#include "plugin/action/graph.h"

#include <unordered_set>

#include "kube/label_selector.h"
#include "plugin/action/resource_rules.h"

namespace cbp::action {

Status Graph::Build(const std::vector<kube::ObjectMeta>& records) {
  logger_.Info("building graph...");
  allNodes_.clear();
  rootNodes_.clear();
  order_.clear();
  std::unordered_map<std::string_view, const kube::ObjectMeta*> byUID;
  byUID.reserve(records.size());
  for (const auto& record : records) byUID[record.UID] = &record;
  for (const auto& record : records) {
    if (Status built = build(record, byUID); !built) return built;
  }
  logger_.Info("graph built completed");
  return {};
}

// Builds the node of `record` and, first, the nodes of its owners. The
// owner chain is walked with an explicit stack so that a long chain cannot
// exhaust the thread's stack; the order of work and log lines is that of a
// depth-first recursion over the owner references.
Status Graph::build(const kube::ObjectMeta& start,
                    const std::unordered_map<std::string_view, const kube::ObjectMeta*>& byUID) {
  struct Frame {
    const kube::ObjectMeta* record;
    Node* node;
    std::size_t nextOwner = 0;
    bool ownerFound = false;
    const kube::ObjectMeta* pendingOwner = nullptr;  // owner being built for this frame
  };

  // Enters a record: false when it is in the graph already.
  const bool debug = logger_.Enabled(Level::kDebug);
  auto enter = [&](const kube::ObjectMeta& record, std::vector<Frame>& stack) {
    if (allNodes_.contains(record.UID)) {
      if (debug) logger_.Debugf("resource(%s) exists in the graph, skip", ResourceIdentity(record));
      return false;
    }
    auto node = std::make_unique<Node>();
    node->resource = &record;
    Node* raw = node.get();
    allNodes_.emplace(record.UID, std::move(node));
    order_.push_back(raw);
    if (record.OwnerReferences.empty()) {
      rootNodes_.emplace(record.UID, raw);
      if (debug) logger_.Debugf("resource(%s) has no owner, insert it as root node", ResourceIdentity(record));
      return false;
    }
    stack.push_back(Frame{&record, raw});
    return true;
  };

  // Attaches `frame`'s node under the owner that was just built.
  auto attach = [&](Frame& frame, const kube::ObjectMeta& owner) -> Status {
    const auto found = allNodes_.find(owner.UID);
    if (found == allNodes_.end()) {
      return Fail(Errorf("the owner(%s) node not found", ResourceIdentity(owner)));
    }
    found->second->dependents.push_back(frame.node);
    if (debug) logger_.Debugf("add resource(%s) as dependent of owner(%s)", ResourceIdentity(*frame.record),
                   ResourceIdentity(owner));
    frame.ownerFound = true;
    return {};
  };

  std::vector<Frame> stack;
  enter(start, stack);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.pendingOwner != nullptr) {
      const kube::ObjectMeta* owner = frame.pendingOwner;
      frame.pendingOwner = nullptr;
      if (Status attached = attach(frame, *owner); !attached) return attached;
      continue;
    }
    const auto& refs = frame.record->OwnerReferences;
    if (frame.nextOwner == refs.size()) {
      if (!frame.ownerFound) {
        rootNodes_.emplace(frame.record->UID, frame.node);
        logger_.Infof(
            "the owner of resource(%s) doesn't exist in the eligible resources, insert it as root "
            "node",
            ResourceIdentity(*frame.record));
      }
      stack.pop_back();
      continue;
    }
    const kube::OwnerReference& ref = refs[frame.nextOwner++];
    const auto owner = byUID.find(ref.UID);
    if (owner == byUID.end()) {
      logger_.Infof("the owner(%s) of resource %s doesn't exist in the eligible resource list",
                    ref.UID, ResourceIdentity(*frame.record));
      continue;
    }
    if (debug) logger_.Debugf("inserting owner(%s) of resource(%s) ...", ResourceIdentity(*owner->second),
                   ResourceIdentity(*frame.record));
    frame.pendingOwner = owner->second;
    // `frame` may dangle once the owner's frame is pushed.
    enter(*owner->second, stack);
  }
  return {};
}

const Node* Graph::GetNode(const std::string& uid) const {
  const auto found = allNodes_.find(uid);
  return found == allNodes_.end() ? nullptr : found->second.get();
}

Result<std::vector<const Node*>> Graph::ListNodes(const ListNodeOption& option) const {
  std::optional<kube::LabelSelector> selector;
  if (!option.LabelSelector.empty()) {
    Result<kube::LabelSelector> parsed = kube::LabelSelector::Parse(option.LabelSelector);
    if (!parsed) {
      return Fail(Wrapf(parsed.error(), "failed to parse option to label selector %q",
                        option.LabelSelector));
    }
    selector = std::move(*parsed);
  }
  std::vector<const Node*> nodes;
  for (const Node* node : order_) {
    const kube::ObjectMeta& r = *node->resource;
    if (!option.Kind.empty() && r.Kind != option.Kind) continue;
    if (!option.Namespace.empty() && r.Namespace != option.Namespace) continue;
    if (!option.Name.empty() && r.Name != option.Name) continue;
    if (selector && !selector->Matches(r.Labels)) continue;
    nodes.push_back(node);
  }
  return nodes;
}

std::vector<const kube::ObjectMeta*> Graph::ListDependentResources(const Node& start) {
  // Depth-first; a node already collected is not walked again, which makes
  // every object appear once and ends the walk on owner cycles.
  std::vector<const kube::ObjectMeta*> records;
  std::unordered_set<const Node*> seen;
  std::vector<const Node*> stack{&start};
  seen.insert(&start);
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    records.push_back(node->resource);
    for (auto it = node->dependents.rbegin(); it != node->dependents.rend(); ++it) {
      if (seen.insert(*it).second) stack.push_back(*it);
    }
  }
  return records;
}

}  // namespace cbp::action
