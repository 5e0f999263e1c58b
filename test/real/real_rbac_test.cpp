// The plugin's access checked by the real authorizer and admission: the
// plugin runs with a service account token (made by the TokenRequest API)
// bound only to the roles of packaging/rbac. Every backup and restore call
// passes with them, and each rule is needed: without it some call fails
// with the server's message.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <thread>

#include "real/real_planes.h"
#include "support/build_paths.h"
#include "test_host/restore_player.h"
#include "util/format.h"

namespace cbp::real {
namespace {

using nlohmann::json;
using testhost::BackedUpItem;

const std::string kRbac = "/apis/rbac.authorization.k8s.io/v1";
// The namespaces where the sample's configurations look for the
// infrastructure identity's Secret (capq-namespace; capq-system by default).
const std::vector<std::string> kIdentityNamespaces = {"capq-system", "capq-custom"};

std::string CollectionOf(const json& object) {
  const std::string kind = object.value("kind", "");
  const std::string ns = object["metadata"].value("namespace", "");
  std::string plural = kind == "ClusterRole" ? "clusterroles"
                       : kind == "ClusterRoleBinding" ? "clusterrolebindings"
                       : kind == "Role" ? "roles" : "rolebindings";
  return ns.empty() ? kRbac + "/" + plural : kRbac + "/namespaces/" + ns + "/" + plural;
}

Status Created(Result<testhost::RestReply> reply, const std::string& what) {
  if (!reply) return Fail(reply.error());
  if (reply->status != 201 && reply->status != 200 && reply->status != 409) {
    return Fail(Errorf("%s answered %d: %s", what, reply->status, reply->body.dump()));
  }
  return {};
}

// The roles of `file` in `plane`; a namespaced object goes into each of
// the identity namespaces.
Status ApplyRoles(Plane& plane, const std::string& file) {
  auto objects = ReadObjectFiles({cbp::paths::Source("packaging/rbac/" + file)});
  if (!objects) return Fail(objects.error());
  for (json object : *objects) {
    if (object["metadata"].value("namespace", "").empty()) {
      if (Status s = Created(plane.rest->Post(CollectionOf(object), object), CollectionOf(object)); !s) return s;
      continue;
    }
    for (const std::string& ns : kIdentityNamespaces) {
      if (Status s = Created(plane.rest->Post("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                                     {"metadata", {{"name", ns}}}}),
                             "namespace " + ns);
          !s) {
        return s;
      }
      object["metadata"]["namespace"] = ns;
      if (Status s = Created(plane.rest->Post(CollectionOf(object), object), CollectionOf(object)); !s) return s;
    }
  }
  return {};
}

// A token of the service account quarrow/quarrow of `plane`, in a kubeconfig.
Result<std::string> ServiceAccountKubeconfig(Plane& plane) {
  Status made = Created(plane.rest->Post("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                                {"metadata", {{"name", "quarrow"}}}}),
                        "namespace quarrow");
  if (!made) return Fail(made.error());
  made = Created(plane.rest->Post("/api/v1/namespaces/quarrow/serviceaccounts",
                                  {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "quarrow"}}}}),
                 "service account");
  if (!made) return Fail(made.error());
  auto token = plane.rest->Post("/api/v1/namespaces/quarrow/serviceaccounts/quarrow/token",
                                {{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenRequest"},
                                 {"spec", {{"expirationSeconds", 3600}}}});
  if (!token) return Fail(token.error());
  const std::string value = token->body.value("status", json::object()).value("token", "");
  if (token->status != 201 || value.empty()) return Fail(Errorf("the token request answered %d", token->status));
  return WriteTokenKubeconfig(plane, value, plane.name + "-service-account");
}

// One request of the service account, as the authorizer sees it.
struct Access {
  std::string verb, group, resource, subresource, ns;
};

// A request that `rule` grants with `verb` (its first verb when empty): a
// wildcard group or resource stands for a concrete one.
Access AccessOf(const json& rule, std::string verb, const std::string& role) {
  Access a;
  a.verb = verb.empty() ? rule["verbs"][0].get<std::string>() : std::move(verb);
  a.group = rule["apiGroups"][0].get<std::string>();
  if (a.group == "*") a.group = "";
  std::string resource = rule["resources"][0].get<std::string>();
  if (const std::size_t slash = resource.find('/'); slash != std::string::npos) {
    a.subresource = resource.substr(slash + 1);
    resource = resource.substr(0, slash);
  }
  if (resource == "*") resource = a.group.empty() ? "configmaps" : a.group == "cluster.x-k8s.io" ? "clusters" : "*";
  a.resource = resource;
  a.ns = role == "identity" ? "capq-system" : "ns1";
  return a;
}

// Waits until the authorizer of `plane` answers `allowed` for `access` by
// the service account quarrow/quarrow: a role's change reaches it through
// an informer, a moment after the write.
Status AwaitAccess(Plane& plane, const Access& access, bool allowed) {
  const json review = {
      {"apiVersion", "authorization.k8s.io/v1"},
      {"kind", "SubjectAccessReview"},
      {"spec",
       {{"user", "system:serviceaccount:quarrow:quarrow"},
        {"groups", {"system:serviceaccounts", "system:serviceaccounts:quarrow", "system:authenticated"}},
        {"resourceAttributes",
         {{"verb", access.verb}, {"group", access.group}, {"resource", access.resource},
          {"subresource", access.subresource}, {"namespace", access.ns}}}}}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    auto reply = plane.rest->Post("/apis/authorization.k8s.io/v1/subjectaccessreviews", review);
    if (reply && reply->status == 201 && reply->body["status"].value("allowed", false) == allowed) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Errorf("the authorizer of %s never answered %t for %s %s/%s %s", plane.name, allowed, access.verb,
                         access.group, access.resource, access.subresource));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Which rule of which role a case takes away: the whole rule, or one verb.
struct Taken {
  std::string role;  // ClusterRole name, or "identity" for the identity Secret's Roles
  std::size_t rule;
  std::string verb;  // "" the whole rule
};

class RealRbacTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto planes = SharedPlanes();
    if (!planes) {
      error_ = new std::string(planes.error().Text());
      return;
    }
    planes_ = *planes;
    auto fail = [](const Error& e) { error_ = new std::string(e.Text()); };
    for (const char* file : {"backup.yaml", "restore.yaml"}) {
      for (Plane* plane : {&planes_->source, &planes_->target}) {
        if (Status s = ApplyRoles(*plane, file); !s) return fail(s.error());
      }
    }
    auto source = ServiceAccountKubeconfig(planes_->source);
    if (!source) return fail(source.error());
    auto target = ServiceAccountKubeconfig(planes_->target);
    if (!target) return fail(target.error());
    sourceKubeconfig_ = new std::string(*source);
    targetKubeconfig_ = new std::string(*target);
  }
  void SetUp() override { ASSERT_EQ(error_, nullptr) << *error_; }

  // Each approach's backup of every Cluster of the source; the first error.
  static Result<std::vector<BackedUpItem>> BackUp(const std::string& kubeconfig) {
    std::vector<BackedUpItem> all;
    for (const std::string& approach : kApproaches) {
      testhost::BackupThroughPluginOptions o;
      o.launch = PluginLaunch(kubeconfig);
      o.source = planes_->source.address;
      o.backup = BackupRecord(approach);
      o.clusterVersion = kBackupVersion;
      auto items = testhost::BackUpThroughPlugin(o);
      if (!items) return Fail(items.error());
      all.insert(all.end(), items->begin(), items->end());
    }
    return all;
  }

  // Restores `items` into fresh namespaces of the target with the service
  // account's token; every failure the plugin reported, one per line.
  static std::string Restore(const std::vector<BackedUpItem>& items) {
    static int restores = 0;
    ++restores;
    json mapping = json::object();
    for (const auto& item : items) {
      if (const std::string ns = item.Identity().ns; !ns.empty()) mapping[ns] = Sprintf("%s-rbac-%d", ns, restores);
    }
    testhost::RestoreOptions o;
    o.launch = PluginLaunch(*targetKubeconfig_);
    o.backup = items;
    o.target = planes_->target.address;
    o.restore = {{"apiVersion", "quarrow.io/v1"}, {"kind", "Restore"},
                 {"metadata", {{"name", Sprintf("rbac-%d", restores)}, {"namespace", "quarrow"}, {"uid", Sprintf("uid-rbac-%d", restores)}}},
                 {"spec", {{"namespaceMapping", mapping}, {"itemOperationTimeout", "1m0s"}}}};
    o.roundInterval = std::chrono::milliseconds(1000);
    o.additionalItemsPollInterval = std::chrono::milliseconds(200);
    auto report = testhost::PlayRestore(o);
    if (!report) return "the restore did not run: " + report.error().Text() + "\n";
    std::string failures;
    for (const auto& f : report->executeFailed) failures += "execute " + f.item.String() + ": " + f.error + "\n";
    for (const auto& op : report->operations) {
      if (!op.failed) continue;
      // c3 fails its check by design (its class does not exist).
      if (op.item.resource == "clusters" && op.item.name == "c3" && op.error.find("missing-class") != std::string::npos &&
          op.error.find("forbidden") == std::string::npos) {
        continue;
      }
      failures += "operation " + op.item.String() + ": " + op.error +
                  (op.timedOut && op.lastProgress ? " (it said last: " + op.lastProgress->description + ")" : "") + "\n";
    }
    return failures;
  }

  // Sets the rules of `role` on both planes and waits until their
  // authorizers answer `allowed` for `access`.
  static Status SetRules(const std::string& role, const json& rules, const Access& access, bool allowed) {
    if (Status s = SetRules(role, rules); !s) return s;
    for (Plane* plane : {&planes_->source, &planes_->target}) {
      if (Status s = AwaitAccess(*plane, access, allowed); !s) return s;
    }
    return {};
  }

  static Status SetRules(const std::string& role, const json& rules) {
    std::vector<std::string> paths;
    if (role == "identity") {
      for (const auto& ns : kIdentityNamespaces) paths.push_back(kRbac + "/namespaces/" + ns + "/roles/cluster-backup-plugin-identity-secret");
    } else {
      paths.push_back(kRbac + "/clusterroles/" + role);
    }
    for (const auto& path : paths) {
      auto reply = planes_->source.rest->MergePatch(path, {{"rules", rules}});
      if (!reply || reply->status != 200) return Fail(Errorf("patching %s on the source failed", path));
      reply = planes_->target.rest->MergePatch(path, {{"rules", rules}});
      if (!reply || reply->status != 200) return Fail(Errorf("patching %s on the target failed", path));
    }
    return {};
  }

  static json Rules(const std::string& role) {
    const std::string path = role == "identity"
                                 ? kRbac + "/namespaces/capq-system/roles/cluster-backup-plugin-identity-secret"
                                 : kRbac + "/clusterroles/" + role;
    auto reply = planes_->source.rest->Get(path);
    return reply && reply->status == 200 ? reply->body.value("rules", json::array()) : json::array();
  }

  static Planes* planes_;
  static std::string* error_;
  static std::string* sourceKubeconfig_;
  static std::string* targetKubeconfig_;
};
Planes* RealRbacTest::planes_ = nullptr;
std::string* RealRbacTest::error_ = nullptr;
std::string* RealRbacTest::sourceKubeconfig_ = nullptr;
std::string* RealRbacTest::targetKubeconfig_ = nullptr;

std::set<testhost::ItemIdentity> Ids(const std::vector<BackedUpItem>& items) {
  std::set<testhost::ItemIdentity> out;
  for (const auto& i : items) out.insert(i.Identity());
  return out;
}

// The restore role grants reads that the backup needs too (get on the
// Cluster API groups and on Secrets): a backup is checked with the backup's
// roles alone, the restore role's rules taken away meanwhile.
TEST_F(RealRbacTest, EveryCallPassesWithTheRoles) {
  auto admin = BackUp(planes_->source.kubeconfig);
  ASSERT_TRUE(admin.has_value()) << admin.error().Text();
  const json restoreRules = Rules("cluster-backup-plugin-restore");
  const Access restoreGet = AccessOf(restoreRules[0], "get", "cluster-backup-plugin-restore");
  ASSERT_TRUE(SetRules("cluster-backup-plugin-restore", json::array(), restoreGet, false).has_value());
  auto bound = BackUp(*sourceKubeconfig_);
  ASSERT_TRUE(SetRules("cluster-backup-plugin-restore", restoreRules, restoreGet, true).has_value());
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  EXPECT_EQ(Ids(*bound), Ids(*admin));
  EXPECT_EQ(Restore(*bound), "");
}

// Each rule taken away (or one verb of it) fails some call, with the
// authorizer's or the admission's message.
TEST_F(RealRbacTest, EachRuleIsNeeded) {
  auto items = BackUp(*sourceKubeconfig_);
  ASSERT_TRUE(items.has_value()) << items.error().Text();
  const struct Case {
    Taken taken;
    bool restore;           // the call that fails: a restore, else a backup
    std::string message;    // part of the server's message
    // Some operation waits out the restore's timeout instead of failing in
    // its rounds. Without `get` on Secrets and ConfigMaps, such an object
    // fails without telling its Cluster (it cannot be read, so neither are
    // its Clusters), and the Cluster waits for it: a fault left open.
    bool timesOut = false;
  } cases[] = {
      {{"cluster-backup-plugin-backup", 0, ""}, false, "cannot list resource"},
      {{"cluster-backup-plugin-backup", 1, ""}, false, "cannot get resource \"qelvar"},
      {{"identity", 0, ""}, false, "cannot get resource \"secrets\""},
      {{"cluster-backup-plugin-backup", 2, ""}, false, "cannot get resource \"clusterresourcesets\""},
      {{"cluster-backup-plugin-restore", 0, "get"}, true, "cannot get resource"},
      {{"cluster-backup-plugin-restore", 0, "patch"}, true, "cannot patch resource"},
      {{"cluster-backup-plugin-restore", 0, "delete"}, true, "cannot set an ownerRef on a resource you can't delete"},
      {{"cluster-backup-plugin-restore", 1, "get"}, true, "cannot get resource \"secrets\"", true},
      {{"cluster-backup-plugin-restore", 1, "patch"}, true, "cannot patch resource"},
      {{"cluster-backup-plugin-restore", 1, "delete"}, true, "cannot set an ownerRef on a resource you can't delete"},
      {{"cluster-backup-plugin-restore", 2, ""}, true, "cannot set blockOwnerDeletion"},
  };
  for (const Case& c : cases) {
    const std::string what = Sprintf("%s rule %d %s", c.taken.role, static_cast<long long>(c.taken.rule), c.taken.verb);
    SCOPED_TRACE(what);
    const json whole = Rules(c.taken.role);
    ASSERT_LT(c.taken.rule, whole.size());
    json less = json::array();
    for (std::size_t k = 0; k < whole.size(); ++k) {
      if (k != c.taken.rule) {
        less.push_back(whole[k]);
        continue;
      }
      if (c.taken.verb.empty()) continue;
      json rule = whole[k];
      json verbs = json::array();
      for (const json& v : rule["verbs"]) if (v != c.taken.verb) verbs.push_back(v);
      rule["verbs"] = verbs;
      less.push_back(rule);
    }
    const json restoreRules = Rules("cluster-backup-plugin-restore");
    const Access restoreGet = AccessOf(restoreRules[0], "get", "cluster-backup-plugin-restore");
    // What the case takes away is refused before the call, and granted
    // again after it.
    const Access taken = AccessOf(whole[c.taken.rule], c.taken.verb, c.taken.role);
    if (!c.restore) {
      ASSERT_TRUE(SetRules("cluster-backup-plugin-restore", json::array(), restoreGet, false).has_value());
    }
    ASSERT_TRUE(SetRules(c.taken.role, less, taken, false).has_value());
    std::string failures;
    if (c.restore) {
      failures = Restore(*items);
    } else {
      auto backup = BackUp(*sourceKubeconfig_);
      failures = backup ? "" : backup.error().Text();
    }
    ASSERT_TRUE(SetRules(c.taken.role, whole, taken, true).has_value());
    if (!c.restore) {
      ASSERT_TRUE(SetRules("cluster-backup-plugin-restore", restoreRules, restoreGet, true).has_value());
    }
    EXPECT_NE(failures.find(c.message), std::string::npos) << "failures:\n" << failures;
    // A refusal ends the operations it concerns within their rounds, with
    // the server's message; none waits out the restore's timeout.
    if (!c.timesOut) {
      EXPECT_EQ(failures.find("timed out"), std::string::npos) << "failures:\n" << failures;
    }
    std::cout << what << ": " << failures.substr(0, failures.find('\n')) << "\n";
  }
}

}  // namespace
}  // namespace cbp::real
