/*
 * Plays both halves of a backup and restore against API servers, with a plugin process in between.
 * Two entry points turn the source's Clusters into BackedUpItems, one sequentially and one with
 * worker threads, sharing the helpers that read objects and pick the stored Cluster. A Player
 * takes such a list, orders it by type and walks it, going depth first into additional items and
 * collecting outcomes in one report. Operations noted during the walk are polled after it, by
 * fresh plugin processes. ItemIdentity is the key throughout: it finds additional items and keeps
 * an item from being handled twice.
 */
#include "test_host/restore_player.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "plugin/framework/handshake.h"
#include "test_host/plugin_process.h"
#include "test_host/process_stats.h"

namespace cbp::testhost {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Definitions go before everything else because an API server rejects objects of a custom type
// until it knows the type.
constexpr std::string_view kCrds = "customresourcedefinitions.apiextensions.k8s.io";
// The types the backup server restores first, in this order.
constexpr std::string_view kPriorities[] = {
    "namespaces",
    "storageclasses.storage.k8s.io",
    "volumesnapshotclasses.snapshot.storage.k8s.io",
    "volumesnapshotcontents.snapshot.storage.k8s.io",
    "volumesnapshots.snapshot.storage.k8s.io",
    "datauploads.quarrow.io",
    "persistentvolumes",
    "persistentvolumeclaims",
    "serviceaccounts",
    "secrets",
    "configmaps",
    "limitranges",
    "pods",
    "replicasets.apps",
    "clusterclasses.cluster.x-k8s.io",
    "endpoints",
    "services",
};
// The types it restores last, in this order.
constexpr std::string_view kLast[] = {"clusters.cluster.x-k8s.io",
                                      "clusterresourcesets.addons.cluster.x-k8s.io"};
// How long additional items may take when the action names no timeout.
constexpr std::chrono::minutes kDefaultItemsReadyTimeout{10};
// Used when neither the caller nor the Restore record gives a timeout.
constexpr std::chrono::hours kDefaultOperationTimeout{4};

// Gives "replicasets.apps" for group "apps" and plain "pods" for the core group, the same spelling
// the order tables above use, so the two can be compared as text.
std::string TypeKey(const std::string& group, const std::string& resource) {
  return group.empty() ? resource : resource + "." + group;
}

// Reads obj[a][b] without throwing: a missing key, a parent that is not an object and a value that
// is not text all give "". Callers rely on this, taking an empty namespace to mean a
// cluster-scoped item.
std::string TextAt(const json& obj, const char* a, const char* b) {
  if (!obj.is_object() || !obj.contains(a) || !obj[a].is_object()) return "";
  const json& inner = obj[a];
  auto it = inner.find(b);
  return it != inner.end() && it->is_string() ? it->get<std::string>() : "";
}

// The generated accessor is namespace_ because namespace is a C++ keyword. The result compares
// equal to BackedUpItem::Identity() for the same object, which is what the lookups need.
ItemIdentity IdentityOf(const generated::ResourceIdentifier& id) {
  return {id.group(), id.resource(), id.namespace_(), id.name()};
}

// Whether `pattern` ("*", "resource" or "resource.group") names the type.
bool MatchesResource(const std::string& pattern, const BackedUpItem& item) {
  return pattern == "*" || pattern == TypeKey(item.group, item.resource) ||
         (item.group.empty() && pattern == item.resource);
}

// An empty list gives false. For an exclude list that means nothing is excluded; for an include
// list, where empty means no restriction, the caller has to test for emptiness first.
bool Listed(const google::protobuf::RepeatedPtrField<std::string>& list,
            const std::function<bool(const std::string&)>& match) {
  return std::any_of(list.begin(), list.end(), match);
}

// "key=value,key2=value2" (also "=="), the form actions publish.
bool LabelsMatch(const std::string& selector, const json& labels) {
  // Each turn cuts one requirement off the front, and the first that does not hold ends the check.
  // With "app=web,tier" the first turn compares app with "web" and the second only asks that a
  // label tier exists. Empty pieces, as after a trailing comma, are passed over.
  std::size_t start = 0;
  while (start < selector.size()) {
    std::size_t comma = selector.find(',', start);
    if (comma == std::string::npos) comma = selector.size();
    std::string req = selector.substr(start, comma - start);
    start = comma + 1;
    if (req.empty()) continue;
    const std::size_t eq = req.find('=');
    if (eq == std::string::npos) {
      if (!labels.is_object() || !labels.contains(req)) return false;
      continue;
    }
    const std::string key = req.substr(0, eq);
    std::string value = req.substr(eq + 1);
    // The split was at the first '=', so "app==web" leaves "=web" here; removing one more '='
    // makes both forms equal.
    if (!value.empty() && value.front() == '=') value.erase(0, 1);
    // An absent label reads as JSON null, which never equals a string, so a missing key fails even
    // against an empty value.
    if (!labels.is_object() || labels.value(key, json()) != json(value)) return false;
  }
  return true;
}

// State of a single restore. It keeps a reference to the options, which must outlive it, and Run
// moves the report out at the end, so a Player serves one run.
class Player {
 public:
  explicit Player(const RestoreOptions& options) : options_(options), target_(options.target) {
    plugin_ = options.plugin.empty() ? kPluginName : options.plugin;
    restoreText_ = options.restore.dump();
    const json& spec = options.restore.value("spec", json::object());
    if (spec.is_object() && spec.contains("namespaceMapping") &&
        spec["namespaceMapping"].is_object()) {
      for (const auto& [from, to] : spec["namespaceMapping"].items()) {
        if (to.is_string()) mapping_[from] = to.get<std::string>();
      }
    }
    // Keyed by the identity in the backup, before any namespace mapping, because that is how the
    // additional items an action names are looked up. If two entries share an identity, the later
    // one is found.
    for (std::size_t i = 0; i < options.backup.size(); ++i) {
      byIdentity_[options.backup[i].Identity()] = i;
    }
  }

  Result<RestoreReport> Run() {
    // Settled before anything starts, so a malformed duration in the Restore record fails the run
    // before an item is created.
    auto timeout = operationTimeout();
    if (!timeout) return Fail(timeout.error());
    {
      // This block bounds the life of the plugin process that restores the items. It ends before
      // polling, where each round launches its own.
      std::unique_ptr<PluginProcess> plugin;
      if (!options_.withoutAction) {
        auto launched = PluginProcess::Launch(options_.launch);
        if (!launched) return Fail(Wrapf(launched.error(), "starting the plugin for the restore"));
        plugin = std::move(*launched);
        process_ = plugin.get();
        auto applies = process_->Client().RestoreAppliesTo(plugin_);
        if (!applies) return Fail(RpcError("v2.RestoreItemAction/AppliesTo", applies.error()));
        selector_ = applies->resourceselector();
      }

      // Holds indexes into options_.backup rather than copies, since whole objects can be large
      // and restoreItem needs only the index.
      std::map<std::string, std::vector<std::size_t>> byType;
      for (std::size_t i = 0; i < options_.backup.size(); ++i) {
        const BackedUpItem& item = options_.backup[i];
        byType[TypeKey(item.group, item.resource)].push_back(i);
      }
      std::vector<std::string> types;
      for (const auto& [type, items] : byType) types.push_back(type);
      for (const std::string& type : RestoreTypeOrder(types)) {
        std::vector<std::size_t> items = byType[type];
        // Within a type the group and resource are equal, so items go by namespace and then by
        // name, whatever their order in the backup.
        std::sort(items.begin(), items.end(), [&](std::size_t a, std::size_t b) {
          return options_.backup[a].Identity() < options_.backup[b].Identity();
        });
        for (std::size_t i : items) restoreItem(i);
      }
      // The process is destroyed at the end of this block; clearing the pointer keeps it from
      // dangling.
      process_ = nullptr;
    }
    pollOperations(*timeout);
    // Read after polling, so deletions made while operations were running are included.
    if (options_.targetServer != nullptr) {
      report_.collected = options_.targetServer->CollectedObjects();
    }
    return std::move(report_);
  }

 private:
  // Picks the first source that is set: the caller's option, then spec.itemOperationTimeout of the
  // Restore record, then the default.
  Result<std::chrono::milliseconds> operationTimeout() const {
    if (options_.operationTimeout) return *options_.operationTimeout;
    const std::string text = TextAt(options_.restore, "spec", "itemOperationTimeout");
    if (text.empty()) return std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultOperationTimeout);
    auto parsed = ParseDuration(text);
    if (!parsed) return Fail(Wrapf(parsed.error(), "spec.itemOperationTimeout of the restore"));
    return *parsed;
  }

  // Restores one item, calling itself for the additional items the action names, so those are
  // created before the item that needs them. An item that is skipped, or whose Execute fails, ends
  // before create and leaves an entry in the report.
  void restoreItem(std::size_t index) {
    const BackedUpItem& item = options_.backup[index];
    const ItemIdentity id = item.Identity();
    // Marked on entry, not on success. This ends cycles, where A names B and B names A, and means
    // an item already restored as another's additional item is not repeated when its own type
    // comes up.
    if (!restored_.insert(id).second) return;
    json toCreate = StripForRestore(item.object);
    // The selector sees the item as backed up, so its namespaces and labels are the source's, not
    // the mapped ones. Without a plugin process the item goes straight to create.
    if (process_ != nullptr && SelectorApplies(selector_, item)) {
      // The action gets both forms: the stripped object it may change, and the object as backed
      // up, which still has the status, uid and owner references that stripping removes.
      auto reply = process_->Client().RestoreExecute(plugin_, toCreate.dump(), item.object.dump(),
                                                     restoreText_);
      if (!reply) {
        report_.executeFailed.push_back(
            {id, RpcError("v2.RestoreItemAction/Execute", reply.error()).Text()});
        return;
      }
      if (reply->skiprestore()) {
        report_.skipped.push_back(id);
        return;
      }
      std::vector<generated::ResourceIdentifier> additional(reply->additionalitems().begin(),
                                                            reply->additionalitems().end());
      for (const auto& extra : additional) {
        // An item the backup does not hold is noted and passed over; it does not stop the restore
        // of the item that named it.
        auto found = byIdentity_.find(IdentityOf(extra));
        if (found == byIdentity_.end()) {
          report_.missingAdditionalItems.push_back(IdentityOf(extra));
          continue;
        }
        restoreItem(found->second);
      }
      if (reply->waitforadditionalitems() && !additional.empty()) {
        waitForAdditionalItems(*reply, additional);
      }
      // An empty reply item means no change, and the stripped copy made above is what gets
      // created.
      if (!reply->item().empty()) {
        json returned = json::parse(reply->item(), nullptr, /*allow_exceptions=*/false);
        if (returned.is_discarded() || !returned.is_object()) {
          report_.executeFailed.push_back({id, "the action returned an item that is not a JSON object"});
          return;
        }
        toCreate = std::move(returned);
      }
      // Only noted here, before the create; pollOperations follows it up once the whole backup has
      // been walked.
      if (!reply->operationid().empty()) {
        OperationOutcome op;
        op.item = id;
        op.operationID = reply->operationid();
        report_.operations.push_back(std::move(op));
      }
    }
    create(item, std::move(toCreate));
  }

  void waitForAdditionalItems(const v2::RestoreItemActionExecuteResponse& reply,
                              const std::vector<generated::ResourceIdentifier>& items) {
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultItemsReadyTimeout);
    // A timeout of zero or less counts as not given and keeps the default. 1 second and 500000000
    // nanoseconds become 1500 ms.
    if (reply.has_additionalitemsreadytimeout()) {
      const auto& d = reply.additionalitemsreadytimeout();
      const auto given = std::chrono::milliseconds(d.seconds() * 1000 + d.nanos() / 1000000);
      if (given.count() > 0) timeout = given;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto ready = process_->Client().AreAdditionalItemsReady(plugin_, restoreText_, items);
      // A failed call is treated like "not ready" and tried again until the deadline. Running out
      // of time is no error either: the caller goes on to create the item.
      if (ready && *ready) return;
      // Gives up as soon as the next call would fall after the deadline, rather than sleeping past
      // it. The check follows the call, so even a very short timeout gets one call.
      if (Clock::now() + options_.additionalItemsPollInterval > deadline) return;
      std::this_thread::sleep_for(options_.additionalItemsPollInterval);
    }
  }

  // Posts the object to the target and sorts the answer into the report. The identity it reports
  // carries the mapped namespace, unlike the one restoreItem uses for executeFailed and skipped.
  void create(const BackedUpItem& item, json object) {
    std::string ns = TextAt(object, "metadata", "namespace");
    // The mapping is applied after the action has run, so the action works with source namespaces,
    // and an object it returned is mapped like any other.
    if (auto m = mapping_.find(ns); !ns.empty() && m != mapping_.end()) {
      ns = m->second;
      object["metadata"]["namespace"] = ns;
    }
    const ItemIdentity id{item.group, item.resource, ns, TextAt(object, "metadata", "name")};
    // The path needs the version alone: "apps/v1" gives "v1", and a core "v1" has no slash and
    // stays as it is.
    std::string version = object.value("apiVersion", "");
    if (const std::size_t slash = version.find('/'); slash != std::string::npos) {
      version = version.substr(slash + 1);
    }
    if (!ns.empty()) ensureNamespace(ns);
    auto reply = target_.Post(ResourcePath(item.group, version, ns, item.resource), object);
    if (!reply) {
      report_.createFailed.push_back({id, reply.error().Text()});
    } else if (reply->status == 201 || reply->status == 200) {
      // The reason is checked because a 409 can also report another kind of conflict; that one
      // belongs with the failures.
      report_.created.push_back(id);
    } else if (reply->status == 409 && reply->body.value("reason", "") == "AlreadyExists") {
      report_.alreadyExisted.push_back(id);
    } else {
      report_.createFailed.push_back(
          {id, Sprintf("create answered %d: %s", reply->status,
                       reply->body.is_object() ? reply->body.value("message", "") : "")});
    }
  }

  // The backup server makes the namespace of an item before the item.
  void ensureNamespace(const std::string& ns) {
    // One attempt per namespace and run, whatever the answer. If the namespace could not be made,
    // the creates inside it report their own errors.
    if (!namespaces_.insert(ns).second) return;
    const json namespaceObject{{"apiVersion", "v1"},
                               {"kind", "Namespace"},
                               {"metadata", {{"name", ns}}}};
    auto reply = target_.Post("/api/v1/namespaces", namespaceObject);
    // A namespace that was already there, for instance restored earlier as an item of its own,
    // does not answer 201 and so is not listed a second time.
    if (reply && reply->status == 201) report_.created.push_back({"", "namespaces", "", ns});
  }

  // Polls until every operation has completed, failed or run out of time. A round asks each
  // pending operation once, through one new process, and carries over those still running.
  void pollOperations(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<OperationOutcome*> pending;
    // These pointers stay valid because report_.operations no longer grows: operations are added
    // only while items are being restored.
    for (OperationOutcome& op : report_.operations) pending.push_back(&op);
    // Called ahead of the early return, so the caller gets its signal even when no operation was
    // started.
    if (options_.beforeProgress) options_.beforeProgress();
    if (pending.empty()) return;
    while (!pending.empty()) {
      ++report_.rounds;
      auto plugin = PluginProcess::Launch(options_.launch);
      // Without a plugin nothing more can be learned, so one failed launch ends polling and fails
      // all operations still pending.
      if (!plugin) {
        for (OperationOutcome* op : pending) {
          op->failed = true;
          op->error = Wrapf(plugin.error(), "starting the plugin for progress").Text();
        }
        return;
      }
      std::vector<OperationOutcome*> still;
      for (OperationOutcome* op : pending) {
        ++op->progressCalls;
        auto reply = (*plugin)->Client().RestoreProgress(plugin_, op->operationID, restoreText_);
        if (!reply) {
          op->failed = true;
          op->error = RpcError("v2.RestoreItemAction/Progress", reply.error()).Text();
          continue;
        }
        const generated::OperationProgress& p = reply->progress();
        OperationProgress last;
        last.completed = p.completed();
        last.error = p.err();
        last.description = p.description();
        last.nCompleted = p.ncompleted();
        last.nTotal = p.ntotal();
        if (p.has_started()) last.startedSeconds = p.started().seconds();
        if (p.has_updated()) last.updatedSeconds = p.updated().seconds();
        op->lastProgress = last;
        // An error and completion are independent in the reply. An operation that completed with
        // an error is marked both ways; one that reports an error without completing is marked
        // failed and not polled again.
        if (!p.err().empty()) {
          op->failed = true;
          op->error = p.err();
        }
        if (p.completed()) {
          op->completed = true;
        } else if (!op->failed) {
          still.push_back(op);
        }
      }
      // Ends this round's process before the wait, so the next round depends on no state the
      // plugin kept in memory.
      plugin->reset();
      pending = std::move(still);
      if (pending.empty()) return;
      // Stops when the next round would start after the deadline, so the timeout can be declared
      // up to one interval early.
      if (Clock::now() + options_.roundInterval > deadline) break;
      std::this_thread::sleep_for(options_.roundInterval);
    }
    // Reached only with operations left over. They are marked timed out even if this launch fails;
    // cancelling needs the process and its result is not looked at.
    auto plugin = PluginProcess::Launch(options_.launch);
    for (OperationOutcome* op : pending) {
      op->failed = true;
      op->timedOut = true;
      op->error = "timed out waiting for the operation to complete";
      if (plugin) (*plugin)->Client().RestoreCancel(plugin_, op->operationID, restoreText_);
    }
  }

  const RestoreOptions& options_;
  KubeRest target_;
  std::string plugin_;
  std::string restoreText_;
  std::map<std::string, std::string> mapping_;
  std::map<ItemIdentity, std::size_t> byIdentity_;
  std::set<ItemIdentity> restored_;
  std::set<std::string> namespaces_;
  generated::ResourceSelector selector_;
  PluginProcess* process_ = nullptr;
  RestoreReport report_;
};

}  // namespace

std::string ItemIdentity::String() const {
  std::string out = TypeKey(group, resource);
  if (!ns.empty()) out += "/" + ns;
  return out + "/" + name;
}

ItemIdentity BackedUpItem::Identity() const {
  return {group, resource, TextAt(object, "metadata", "namespace"),
          TextAt(object, "metadata", "name")};
}

// Moves types from the sorted input to the output group by group. Given widgets.example.io, pods,
// clusters.cluster.x-k8s.io and secrets, it returns secrets, pods, widgets.example.io,
// clusters.cluster.x-k8s.io. Duplicates collapse to one entry, and listed types that are not in
// the input are not added.
std::vector<std::string> RestoreTypeOrder(std::vector<std::string> types) {
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  std::vector<std::string> out;
  auto take = [&](std::string_view type) {
    auto it = std::find(types.begin(), types.end(), type);
    if (it == types.end()) return;
    out.push_back(*it);
    types.erase(it);
  };
  take(kCrds);
  for (std::string_view type : kPriorities) take(type);
  // Taken out before the remaining types are copied, or they would appear among the alphabetical
  // ones as well.
  std::vector<std::string> last;
  for (std::string_view type : kLast) {
    auto it = std::find(types.begin(), types.end(), type);
    if (it == types.end()) continue;
    last.push_back(*it);
    types.erase(it);
  }
  out.insert(out.end(), types.begin(), types.end());  // already alphabetical
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

// Works on its own copy, so the backed-up object keeps these fields for the action. A value that
// is not an object comes back unchanged.
json StripForRestore(json object) {
  if (!object.is_object()) return object;
  object.erase("status");
  if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
    for (const char* field : {"ownerReferences", "uid", "resourceVersion", "generation",
                              "creationTimestamp", "deletionTimestamp",
                              "deletionGracePeriodSeconds", "generateName", "selfLink"}) {
      meta->erase(field);
    }
  }
  return object;
}

bool SelectorApplies(const generated::ResourceSelector& selector, const BackedUpItem& item) {
  auto resource = [&](const std::string& p) { return MatchesResource(p, item); };
  // An empty include list lets every type through. Exclusion is tested afterwards and wins when an
  // item matches both lists.
  if (!selector.includedresources().empty() && !Listed(selector.includedresources(), resource)) {
    return false;
  }
  if (Listed(selector.excludedresources(), resource)) return false;
  const std::string ns = TextAt(item.object, "metadata", "namespace");
  auto inNamespace = [&](const std::string& p) { return p == "*" || p == ns; };
  // Namespace lists do not restrict cluster-scoped items.
  if (!ns.empty()) {
    if (!selector.includednamespaces().empty() &&
        !Listed(selector.includednamespaces(), inNamespace)) {
      return false;
    }
    if (Listed(selector.excludednamespaces(), inNamespace)) return false;
  }
  if (!selector.selector().empty()) {
    const json& meta = item.object.value("metadata", json::object());
    return LabelsMatch(selector.selector(), meta.is_object() ? meta.value("labels", json()) : json());
  }
  return true;
}

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Fail(Errorf("empty duration"));
  if (text == "0") return std::chrono::milliseconds(0);
  // Sums number and unit pairs in milliseconds: "1m30s" is 1 * 60000 + 30 * 1000 = 90000. Units
  // may come in any order or repeat, and a number with no unit is an error, except for the lone
  // "0" above.
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (start == i) return Fail(Errorf("invalid duration %q", text));
    const double n = std::stod(std::string(text.substr(start, i - start)));
    std::size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view unit = text.substr(unitStart, i - unitStart);
    if (unit == "h") {
      total += n * 3600000;
    } else if (unit == "m") {
      total += n * 60000;
    } else if (unit == "s") {
      total += n * 1000;
    } else if (unit == "ms") {
      total += n;
    } else {
      return Fail(Errorf("invalid duration %q: unknown unit %q", text, unit));
    }
  }
  // The sum is a double so that "1.5h" works (5400000); what remains below a millisecond is cut
  // off.
  return std::chrono::milliseconds(static_cast<long long>(total));
}

Result<RestoreReport> PlayRestore(const RestoreOptions& options) {
  return Player(options).Run();
}

namespace {

// Reads the object `id` names whole from the source, in the first served
// version that has its resource (`preferred` first, when the group serves
// it); nullopt when it does not exist. `versions` keeps each group's served
// versions.
Result<std::optional<json>> ReadWhole(KubeRest& source, std::map<std::string, std::vector<std::string>>& versions,
                                      const ItemIdentity& id, const std::string& preferred = "") {
  // Versions are listed once per group and kept in the caller's map; a failed listing is not
  // stored, so the next item of the group asks again.
  auto served = versions.find(id.group);
  if (served == versions.end()) {
    auto listed = source.ServedVersions(id.group);
    if (!listed) return Fail(listed.error());
    served = versions.emplace(id.group, std::move(*listed)).first;
  }
  // The first served version that has the resource (a 404 names either
  // a missing object or a version without the resource).
  Result<RestReply> got = Fail(Errorf("group %q serves no version", id.group));
  // A copy, because moving the preferred version to the front must not change the cached order.
  // With v1, v1beta1, v1alpha1 and v1alpha1 preferred, the order tried is v1alpha1, v1, v1beta1.
  std::vector<std::string> order = served->second;
  if (auto it = std::find(order.begin(), order.end(), preferred); !preferred.empty() && it != order.end()) {
    std::rotate(order.begin(), it, it + 1);
  }
  for (const std::string& version : order) {
    got = source.Get(ResourcePath(id.group, version, id.ns, id.resource, id.name));
    // Only a 404 moves on to the next version. Any other status, or a failed request, would hide a
    // real error if a later version were tried.
    if (!got || got->status != 404) break;
  }
  if (!got) return Fail(got.error());
  if (got->status == 404) return std::optional<json>();
  if (got->status != 200) return Fail(Errorf("reading %s from the source answered %d", id.String(), got->status));
  return std::optional<json>(std::move(got->body));
}

// The Clusters of the source, in the version the backup hands them over in.
Result<std::vector<json>> SourceClusters(KubeRest& source, const std::string& version) {
  auto list = source.Get(ResourcePath("cluster.x-k8s.io", version, "", "clusters"));
  if (!list) return Fail(list.error());
  if (list->status != 200 || !list->body.contains("items")) {
    return Fail(Errorf("listing Clusters of the source answered %d", list->status));
  }
  return list->body["items"].get<std::vector<json>>();
}

// The item the backup stores for `cluster`: Execute's, or the Cluster as it came.
Result<BackedUpItem> StoredCluster(const generated::ExecuteResponse& reply, json cluster) {
  // The group and resource are fixed here, while the name and namespace come from whichever object
  // ends up stored.
  BackedUpItem item{"cluster.x-k8s.io", "clusters", std::move(cluster)};
  if (!reply.item().empty()) {
    json stored = json::parse(reply.item(), nullptr, /*allow_exceptions=*/false);
    if (stored.is_discarded()) {
      return Fail(Errorf("the backup of Cluster %s returned an item that is not JSON", item.Identity().String()));
    }
    item.object = std::move(stored);
  }
  return item;
}

// Hands the plugin's peak resident memory to the caller that asked for it.
void RecordPeakMemory(const BackupThroughPluginOptions& options, const PluginProcess& process) {
  // Has to run while the plugin is alive, since its /proc entry goes away with it. Figures that
  // cannot be read are reported as 0.
  if (options.pluginPeakRssKiB == nullptr) return;
  const std::optional<ProcessStats> stats = ReadProcessStats(process.Pid());
  *options.pluginPeakRssKiB = stats ? stats->peakRssKiB : 0;
}

}  // namespace

// Works through the Clusters one at a time with a single plugin process, and the first error ends
// the whole backup.
Result<std::vector<BackedUpItem>> BackUpThroughPlugin(const BackupThroughPluginOptions& options) {
  KubeRest source(options.source);
  const std::string plugin = options.plugin.empty() ? kPluginName : options.plugin;
  auto clusters = SourceClusters(source, options.clusterVersion);
  if (!clusters) return Fail(clusters.error());
  auto process = PluginProcess::Launch(options.launch);
  if (!process) return Fail(Wrapf(process.error(), "starting the plugin for the backup"));
  const std::string backup = options.backup.dump();
  std::vector<BackedUpItem> out;
  std::set<ItemIdentity> seen;
  std::map<std::string, std::vector<std::string>> versions;  // group -> served versions, preferred first
  for (json& cluster : *clusters) {
    auto reply = (*process)->Execute(plugin, cluster.dump(), backup);
    if (!reply) return Fail(RpcError("generated.BackupItemAction/Execute", reply.error()));
    Result<BackedUpItem> item = StoredCluster(*reply, std::move(cluster));
    if (!item) return Fail(item.error());
    // The seen set spans all Clusters, so an item that several of them name is stored once, where
    // it first came up.
    if (seen.insert(item->Identity()).second) out.push_back(std::move(*item));
    for (const auto& extra : reply->additionalitems()) {
      const ItemIdentity extraId = IdentityOf(extra);
      if (seen.contains(extraId)) continue;
      if (!options.readItems) {
        seen.insert(extraId);
        json metadata = {{"name", extraId.name}};
        if (!extraId.ns.empty()) metadata["namespace"] = extraId.ns;
        out.push_back({extraId.group, extraId.resource, {{"metadata", std::move(metadata)}}});
        continue;
      }
      Result<std::optional<json>> got = ReadWhole(source, versions, extraId, options.itemVersion);
      if (!got) return Fail(got.error());
      // An object that does not exist is left out of seen too, so another Cluster naming it causes
      // a new read.
      if (!*got) continue;
      seen.insert(extraId);
      out.push_back({extraId.group, extraId.resource, std::move(**got)});
    }
  }
  RecordPeakMemory(options, **process);
  return out;
}

// Forms all blocks first on the calling thread, then lets the workers back them up through one
// shared plugin process. With more than one worker the order of the items depends on timing.
Result<ItemBlockBackup> BackUpInItemBlocks(const BackupThroughPluginOptions& options, int workers) {
  KubeRest source(options.source);
  const std::string plugin = options.plugin.empty() ? kPluginName : options.plugin;
  auto clusters = SourceClusters(source, options.clusterVersion);
  if (!clusters) return Fail(clusters.error());
  auto process = PluginProcess::Launch(options.launch);
  if (!process) return Fail(Wrapf(process.error(), "starting the plugin for the backup"));
  const std::string backup = options.backup.dump();

  // The blocks, formed in the Clusters' order: an item is in one block only.
  struct Block {
    json cluster;
    std::vector<ItemIdentity> items;
  };
  ItemBlockBackup result;
  std::vector<Block> blocks;
  // Used only while blocks are formed, to give each related item to one block. The seen set below
  // does the same for the backup itself, where Execute can name further items.
  std::set<ItemIdentity> claimed;
  for (json& cluster : *clusters) {
    auto related = (*process)->Client().GetRelatedItems(plugin, cluster.dump(), backup);
    ++result.relatedCalls;
    if (!related) return Fail(RpcError("v1.ItemBlockAction/GetRelatedItems", related.error()));
    Block block{std::move(cluster), {}};
    // Claims the Cluster too, so a later block that names it as related does not list it again.
    claimed.insert(BackedUpItem{"cluster.x-k8s.io", "clusters", block.cluster}.Identity());
    for (const auto& id : related->relateditems()) {
      const ItemIdentity item = IdentityOf(id);
      if (claimed.insert(item).second) block.items.push_back(item);
    }
    blocks.push_back(std::move(block));
  }
  result.blocks = blocks.size();

  // The workers take the blocks in turn; what is backed up is shared.
  std::mutex mu;
  std::size_t next = 0;
  std::set<ItemIdentity> seen;
  std::optional<Error> failed;
  auto work = [&] {
    // Each worker has its own connection object and version cache, so reads need no lock.
    KubeRest reader(options.source);
    std::map<std::string, std::vector<std::string>> versions;
    // Backs `id` up unless a block did; false once a read failed.
    auto take = [&](const ItemIdentity& id) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Marked before the read, so two workers never fetch the same item. True may therefore
        // mean that another worker is still reading it, and an item that turns out not to exist
        // stays marked.
        if (!seen.insert(id).second) return true;
      }
      Result<std::optional<json>> got = ReadWhole(reader, versions, id, options.itemVersion);
      std::lock_guard<std::mutex> lock(mu);
      if (!got) {
        // The first error is kept; later ones are dropped.
        if (!failed) failed = got.error();
        return false;
      }
      if (*got) result.items.push_back({id.group, id.resource, std::move(**got)});
      return true;
    };
    while (true) {
      std::size_t at;
      {
        std::lock_guard<std::mutex> lock(mu);
        // After a failure no new block is handed out, but workers in the middle of a block carry
        // on until it ends or fails.
        if (failed || next == blocks.size()) return;
        at = next++;
        ++result.executeCalls;
      }
      Block& block = blocks[at];
      // Runs without the lock, so the plugin gets Execute calls from several workers at once.
      auto reply = (*process)->Execute(plugin, block.cluster.dump(), backup);
      if (!reply) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failed) failed = RpcError("generated.BackupItemAction/Execute", reply.error());
        return;
      }
      Result<BackedUpItem> stored = StoredCluster(*reply, block.cluster);
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!stored) {
          if (!failed) failed = stored.error();
          return;
        }
        if (seen.insert(stored->Identity()).second) result.items.push_back(std::move(*stored));
      }
      for (const ItemIdentity& id : block.items) {
        if (!take(id)) return;
      }
      for (const auto& extra : reply->additionalitems()) {
        if (!take(IdentityOf(extra))) return;
      }
    }
  };
  std::vector<std::thread> threads;
  // Zero or a negative count still gives one worker.
  for (int k = 0; k < std::max(workers, 1); ++k) threads.emplace_back(work);
  // Once all threads have ended, failed and result can be read without the lock.
  for (std::thread& thread : threads) thread.join();
  if (failed) return Fail(*failed);
  RecordPeakMemory(options, **process);
  return result;
}

}  // namespace cbp::testhost
