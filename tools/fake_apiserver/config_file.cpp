// FakeApiServer::LoadConfig: the YAML config file of the fake server.
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/object_store.h"

namespace cbp::fake {
namespace {

// Makes a misspelled key an error that names it, so a typo can't silently leave a setting at its
// default. A key that is itself a list or mapping makes as<std::string>() throw; LoadConfig's
// outer handler turns that into a message.
Status CheckKeys(const YAML::Node& map, const std::set<std::string>& allowed,
                 const std::string& where) {
  if (!map.IsMap()) return Fail(Errorf("%s: expected a mapping", where));
  for (const auto& kv : map) {
    const std::string key = kv.first.as<std::string>();
    if (!allowed.contains(key)) return Fail(Errorf("%s: unknown key %q", where, key));
  }
  return {};
}

// Checks the node kind first, then lets yaml-cpp convert the text; "abc" for an int throws and
// comes back as an error quoting "abc". A key written without a value is a null node, not a
// scalar, so it fails here rather than counting as absent.
template <typename T>
Result<T> Scalar(const YAML::Node& node, const std::string& where, const char* what) {
  if (!node.IsScalar()) return Fail(Errorf("%s: expected %s", where, what));
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return Fail(Errorf("%s: expected %s, found %q", where, what, node.Scalar()));
  }
}

// Fails on the first bad element and puts its index in the message, as in "verbs[2]". An empty
// list is accepted and gives an empty vector.
Result<std::vector<std::string>> StringList(const YAML::Node& node, const std::string& where) {
  if (!node.IsSequence()) return Fail(Errorf("%s: expected a list of strings", where));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto s = Scalar<std::string>(node[i], Sprintf("%s[%d]", where, static_cast<int>(i)),
                                 "a string");
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<ResourceType> ParseResource(const YAML::Node& node, const std::string& where) {
  if (auto ok = CheckKeys(node, {"group", "versions", "preferredVersion", "kind", "plural",
                                 "namespaced", "verbs", "subresources", "shortNames",
                                 "categories"},
                          where);
      !ok) {
    return Fail(ok.error());
  }
  ResourceType t;
  // Pairs each key with a pointer into t, so a new string member needs an entry here and one in
  // the CheckKeys set above; without the latter the key is rejected as unknown.
  for (auto [key, field] : {std::pair{"group", &t.group},
                            std::pair{"preferredVersion", &t.preferredVersion},
                            std::pair{"kind", &t.kind}, std::pair{"plural", &t.plural}}) {
    // An absent key leaves the default that ResourceType gives the member.
    if (!node[key]) continue;
    auto s = Scalar<std::string>(node[key], where + "." + key, "a string");
    if (!s) return Fail(s.error());
    *field = std::move(*s);
  }
  for (auto [key, field] : {std::pair{"versions", &t.versions}, std::pair{"verbs", &t.verbs},
                            std::pair{"subresources", &t.subresources},
                            std::pair{"shortNames", &t.shortNames},
                            std::pair{"categories", &t.categories}}) {
    if (!node[key]) continue;
    auto list = StringList(node[key], where + "." + key);
    if (!list) return Fail(list.error());
    *field = std::move(*list);
  }
  if (node["namespaced"]) {
    auto b = Scalar<bool>(node["namespaced"], where + ".namespaced", "true or false");
    if (!b) return Fail(b.error());
    t.namespaced = *b;
  }
  return t;
}

// Only the form of the values is checked here. Ranges are left to ValidateFault, which
// FakeApiServer::Start runs: status 200 parses, but the server then refuses to start with it.
Result<Fault> ParseFault(const YAML::Node& node, const std::string& where) {
  if (auto ok = CheckKeys(node, {"status", "latencyMs", "afterRequests", "message", "disconnect",
                                 "method"},
                          where);
      !ok) {
    return Fail(ok.error());
  }
  Fault f;
  for (auto [key, field] : {std::pair{"status", &f.status}, std::pair{"latencyMs", &f.latencyMs},
                            std::pair{"afterRequests", &f.afterRequests}}) {
    if (!node[key]) continue;
    auto n = Scalar<int>(node[key], where + "." + key, "an integer");
    if (!n) return Fail(n.error());
    *field = *n;
  }
  if (node["message"]) {
    auto s = Scalar<std::string>(node["message"], where + ".message", "a string");
    if (!s) return Fail(s.error());
    f.message = std::move(*s);
  }
  // FaultFor compares this text exactly with the request's method, so case matters: "get" doesn't
  // match a GET.
  if (node["method"]) {
    auto s = Scalar<std::string>(node["method"], where + ".method", "a string");
    if (!s) return Fail(s.error());
    f.method = std::move(*s);
  }
  if (node["disconnect"]) {
    auto s = Scalar<std::string>(node["disconnect"], where + ".disconnect", "a string");
    if (!s) return Fail(s.error());
    auto d = ParseDisconnect(*s);
    if (!d) return Fail(Wrapf(d.error(), "%s.disconnect", where));
    f.disconnect = *d;
  }
  return f;
}

}  // namespace

// Reads the file in two stages: parsing the YAML, then turning its three optional sections into
// ServerOptions. The first error ends the load, so a caller never gets partly filled options.
Result<ServerOptions> FakeApiServer::LoadConfig(const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    // BadFile derives from YAML::Exception, so its handler must stay ahead of the general one to
    // be reached.
    return Fail(Errorf("cannot read config file %q", path));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, hence the + 1.
    return Fail(Errorf("%s: line %d: %s", path, e.mark.line + 1, e.msg));
  }
  // Caught ahead of CheckKeys, which would only report that a mapping was expected. A file holding
  // nothing but comments ends up here too.
  if (root.IsNull()) return Fail(Errorf("%s: the config file is empty", path));
  // Scalar handles its own conversion errors, but the keys read with as<std::string>() in
  // CheckKeys and in the faults loop can still throw; this block catches those.
  try {
    if (auto ok = CheckKeys(root, {"resources", "objects", "faults"}, path); !ok) {
      return Fail(ok.error());
    }
    ServerOptions options;
    if (const YAML::Node resources = root["resources"]) {
      if (!resources.IsSequence()) return Fail(Errorf("%s: resources: expected a list", path));
      for (std::size_t i = 0; i < resources.size(); ++i) {
        auto t = ParseResource(resources[i],
                               Sprintf("%s: resources[%d]", path, static_cast<int>(i)));
        if (!t) return Fail(t.error());
        options.resources.push_back(std::move(*t));
      }
    }
    if (const YAML::Node objects = root["objects"]) {
      auto list = StringList(objects, path + ": objects");
      if (!list) return Fail(list.error());
      // Relative object paths count from the config file's directory, not the working directory:
      // "objs/a.yaml" listed in "conf/fake.yaml" becomes "conf/objs/a.yaml". For a bare
      // "fake.yaml" the base is empty and the path stays as written.
      const std::filesystem::path base = std::filesystem::path(path).parent_path();
      std::vector<std::string> resolved;
      for (const std::string& p : *list) {
        const std::filesystem::path full =
            std::filesystem::path(p).is_absolute() ? std::filesystem::path(p) : base / p;
        // With an error code, exists() returns false on failure instead of throwing a
        // filesystem_error, which the YAML handlers here wouldn't catch.
        std::error_code ec;
        if (!std::filesystem::exists(full, ec)) {
          return Fail(Errorf("%s: objects: %q does not exist", path, full.string()));
        }
        resolved.push_back(full.lexically_normal().string());
      }
      auto files = ExpandObjectPaths(resolved);
      if (!files) return Fail(Wrapf(files.error(), "%s: objects", path));
      options.objectFiles = std::move(*files);
    }
    if (const YAML::Node faults = root["faults"]) {
      if (!faults.IsMap()) return Fail(Errorf("%s: faults: expected a mapping of paths", path));
      for (const auto& kv : faults) {
        // The key is the request path that FaultFor looks up whole; there are no prefixes or
        // patterns. ValidateFault later demands a leading '/'.
        const std::string p = kv.first.as<std::string>();
        auto f = ParseFault(kv.second, Sprintf("%s: faults[%q]", path, p));
        if (!f) return Fail(f.error());
        options.faults[p] = std::move(*f);
      }
    }
    return options;
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("%s: line %d: %s", path, e.mark.line + 1, e.msg));
  }
}

}  // namespace cbp::fake
