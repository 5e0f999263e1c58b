#include "plugin/core/graph.h"

#include <algorithm>

#include <optional>
#include <unordered_set>

#include "kube/label_selector.h"
#include "plugin/core/resource_rules.h"

namespace cbp::core {

Status Graph::Build(const std::vector<kube::ObjectMeta>& records) {
  owned_ = std::make_unique<kube::RecordStore>(kube::RecordStore::From(records));
  return Build(*owned_);
}

template <typename UIDOf>
std::size_t Graph::slotOf(std::string_view uid, UIDOf uidOf) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(uid) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = slots_[slot];
    if (at == kNone || uidOf(at) == uid) return slot;
  }
}

// Builds the node of each record and, first, the nodes of its owners. The
// owner chain is walked with an explicit stack so that a long chain cannot
// exhaust the thread's stack; the order of work and log lines is that of a
// depth-first recursion over the owner references. The links found are
// gathered in the order they are made and laid out per owner at the end.
Status Graph::Build(const kube::RecordStore& records) {
  logger_.Info("building graph...");
  byKind_.clear();
  byLabel_.clear();
  nodes_.clear();
  dependents_.clear();
  slots_.clear();
  const std::size_t count = records.size();
  std::size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  slots_.assign(capacity, kNone);

  // While building, slots hold the index of a distinct UID. An owner
  // reference leads to the last record of its UID; a record whose UID has
  // a node already is not entered again.
  std::vector<std::uint32_t> lastRecord;  // by distinct UID
  std::vector<std::uint32_t> nodeOf;      // by distinct UID
  std::vector<std::uint32_t> uidOf(count);  // by record
  const auto uidText = [&](std::uint32_t uid) { return records[lastRecord[uid]].UID; };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t& slot = slots_[slotOf(records[i].UID, uidText)];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(lastRecord.size());
      lastRecord.push_back(static_cast<std::uint32_t>(i));
      nodeOf.push_back(kNone);
    } else {
      lastRecord[slot] = static_cast<std::uint32_t>(i);
    }
    uidOf[i] = slot;
  }
  nodes_.reserve(lastRecord.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // owner node, dependent node

  struct Frame {
    std::uint32_t record;
    std::uint32_t node;
    std::size_t nextOwner = 0;
    bool ownerFound = false;
    std::uint32_t pendingOwner = kNone;  // record of the owner being built for this frame
  };

  // Enters a record: false when it is in the graph already.
  const bool debug = logger_.Enabled(Level::kDebug);
  auto enter = [&](std::uint32_t index, std::vector<Frame>& stack) {
    const kube::ObjectRecord& record = records[index];
    std::uint32_t& node = nodeOf[uidOf[index]];
    if (node != kNone) {
      if (debug) logger_.Debugf("resource(%s) exists in the graph, skip", ResourceIdentity(record));
      return false;
    }
    node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{&record, {}, false});
    if (record.OwnerUIDs.empty()) {
      nodes_.back().root = true;
      if (debug) logger_.Debugf("resource(%s) has no owner, insert it as root node", ResourceIdentity(record));
      return false;
    }
    stack.push_back(Frame{index, node});
    return true;
  };

  // Attaches `frame`'s node under the owner that was just built.
  auto attach = [&](Frame& frame, std::uint32_t ownerIndex) -> Status {
    const kube::ObjectRecord& owner = records[ownerIndex];
    const std::uint32_t ownerNode = nodeOf[uidOf[ownerIndex]];
    if (ownerNode == kNone) {
      return Fail(Errorf("the owner(%s) node not found", ResourceIdentity(owner)));
    }
    links.emplace_back(ownerNode, frame.node);
    if (debug) {
      logger_.Debugf("add resource(%s) as dependent of owner(%s)",
                     ResourceIdentity(records[frame.record]), ResourceIdentity(owner));
    }
    frame.ownerFound = true;
    return {};
  };

  auto fail = [&](Status failed) {
    nodes_.clear();
    slots_.clear();
    byKind_.clear();
    byLabel_.clear();
    return failed;
  };
  std::vector<Frame> stack;
  for (std::uint32_t start = 0; start < count; ++start) {
    enter(start, stack);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.pendingOwner != kNone) {
        const std::uint32_t owner = frame.pendingOwner;
        frame.pendingOwner = kNone;
        if (Status attached = attach(frame, owner); !attached) return fail(attached);
        continue;
      }
      const kube::ObjectRecord& record = records[frame.record];
      if (frame.nextOwner == record.OwnerUIDs.size()) {
        if (!frame.ownerFound) {
          nodes_[frame.node].root = true;
          logger_.Infof(
              "the owner of resource(%s) doesn't exist in the eligible resources, insert it as root "
              "node",
              ResourceIdentity(record));
        }
        stack.pop_back();
        continue;
      }
      const std::string_view ownerUID = record.OwnerUIDs[frame.nextOwner++];
      const std::uint32_t owner = slots_[slotOf(ownerUID, uidText)];
      if (owner == kNone) {
        logger_.Infof("the owner(%s) of resource %s doesn't exist in the eligible resource list",
                      ownerUID, ResourceIdentity(record));
        continue;
      }
      const std::uint32_t ownerRecord = lastRecord[owner];
      if (debug) {
        logger_.Debugf("inserting owner(%s) of resource(%s) ...",
                       ResourceIdentity(records[ownerRecord]), ResourceIdentity(record));
      }
      frame.pendingOwner = ownerRecord;
      // `frame` may dangle once the owner's frame is pushed.
      enter(ownerRecord, stack);
    }
  }

  // Each node's dependents, in the order they were attached, side by side.
  std::vector<std::uint32_t> first(nodes_.size() + 1, 0);
  for (const auto& link : links) ++first[link.first + 1];
  for (std::size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
  dependents_.resize(links.size());
  std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
  for (const auto& [owner, dependent] : links) dependents_[next[owner]++] = &nodes_[dependent];
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    nodes_[k].dependents =
        std::span<const Node* const>(dependents_.data() + first[k], first[k + 1] - first[k]);
  }
  // From here on slots hold node indexes: every distinct UID has a node.
  for (std::uint32_t& slot : slots_) {
    if (slot != kNone) slot = nodeOf[slot];
  }
  buildIndexes();
  logger_.Info("graph built completed");
  return {};
}

const Node* Graph::GetNode(std::string_view uid) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t at =
      slots_[slotOf(uid, [&](std::uint32_t node) { return nodes_[node].resource->UID; })];
  return at == kNone ? nullptr : &nodes_[at];
}

std::size_t Graph::Bytes() const {
  std::size_t bytes = nodes_.capacity() * sizeof(Node) + dependents_.capacity() * sizeof(const Node*) +
                      slots_.capacity() * sizeof(std::uint32_t);
  // Hash nodes and buckets of the indexes, approximately.
  for (const auto& [kind, list] : byKind_) bytes += 64 + list.capacity() * sizeof(std::uint32_t);
  for (const auto& [label, list] : byLabel_) {
    bytes += 64 + (label.size() > 15 ? label.capacity() + 1 : 0) + list.capacity() * sizeof(std::uint32_t);
  }
  return bytes + (byKind_.bucket_count() + byLabel_.bucket_count()) * sizeof(void*);
}

void Graph::buildIndexes() {
  for (std::uint32_t k = 0; k < nodes_.size(); ++k) {
    const kube::ObjectRecord& r = *nodes_[k].resource;
    byKind_[r.Kind].push_back(k);
    for (const auto& [key, value] : r.Labels) byLabel_[kube::LabelEntry(key, value)].push_back(k);
  }
}

std::size_t Graph::CountNodes(std::string_view kind, std::string_view ns) const {
  const auto found = byKind_.find(kind);
  if (found == byKind_.end()) return 0;
  return static_cast<std::size_t>(std::count_if(
      found->second.begin(), found->second.end(),
      [&](std::uint32_t k) { return nodes_[k].resource->Namespace == ns; }));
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
  // The fewest nodes that can pass: those of the kind asked for, or those
  // with a label a requirement needs; every node when neither narrows.
  static const std::vector<std::uint32_t> kNoNodes;
  const std::vector<std::uint32_t>* candidates = nullptr;
  auto narrow = [&](const auto& index, const auto& key) {
    const auto found = index.find(key);
    const std::vector<std::uint32_t>* list = found == index.end() ? &kNoNodes : &found->second;
    if (candidates == nullptr || list->size() < candidates->size()) candidates = list;
  };
  if (!option.Kind.empty()) narrow(byKind_, std::string_view(option.Kind));
  if (selector) {
    for (const auto& requirement : selector->Requirements()) {
      using Op = kube::LabelSelector::Operator;
      const bool single = requirement.Op == Op::kEquals || requirement.Op == Op::kDoubleEquals ||
                          (requirement.Op == Op::kIn && requirement.Values.size() == 1);
      if (single) narrow(byLabel_, kube::LabelEntry(requirement.Key, requirement.Values.front()));
    }
  }
  std::vector<const Node*> nodes;
  auto consider = [&](const Node& node) {
    const kube::ObjectRecord& r = *node.resource;
    if (!option.Kind.empty() && r.Kind != option.Kind) return;
    if (!option.Namespace.empty() && r.Namespace != option.Namespace) return;
    if (!option.Name.empty() && r.Name != option.Name) return;
    if (selector && !selector->Matches(r.Labels)) return;
    nodes.push_back(&node);
  };
  if (candidates != nullptr) {
    for (std::uint32_t k : *candidates) consider(nodes_[k]);
  } else {
    for (const Node& node : nodes_) consider(node);
  }
  return nodes;
}

std::vector<const kube::ObjectRecord*> Graph::ListDependentResources(const Node& start) {
  // Depth-first; a node already collected is not walked again, which makes
  // every object appear once and ends the walk on owner cycles.
  std::vector<const kube::ObjectRecord*> records;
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

}  // namespace cbp::core
