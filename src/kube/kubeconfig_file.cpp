/*
 * Decodes YAML configuration text into clusters, users and contexts keyed by name, and merges such
 * configurations. Fields are fetched with Member and converted by String, Bool or Data, which take
 * the field's path along so that a bad value can be reported by its place. Problems are thrown as
 * DecodeError from whatever depth they occur at, and ParseKubeconfig turns them into a failed
 * Result. File paths are resolved against a base directory, which LoadKubeconfigFile derives from
 * the path of the file it reads.
 */
#include "kube/kubeconfig_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include "kube/files.h"
#include "util/base64.h"

namespace cbp::kube {
namespace {

// A problem found while decoding, with the YAML path of the field.
struct DecodeError {
  // The whole message. The type does not derive from std::exception, so it needs a catch clause of
  // its own.
  std::string text;
};

std::string Where(const YAML::Node& node, const std::string& path) {
  const auto mark = node.Mark();
  // A node without a position in the text is named by its path alone.
  if (mark.is_null()) return path;
  return Sprintf("%s (line %d, column %d)", path, mark.line + 1, mark.column + 1);
}

[[noreturn]] void Throw(const YAML::Node& node, const std::string& path, const char* what) {
  throw DecodeError{Where(node, path) + ": " + what};
}

// IsDefined must come first: asking a failed lookup's node for its type, as IsNull does, throws.
bool Absent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// Unset, null and "" all give an empty string, so callers cannot tell them apart. A scalar is
// taken as written: an unquoted 123 gives "123".
std::string String(const YAML::Node& node, const std::string& path) {
  if (Absent(node)) return "";
  if (!node.IsScalar()) Throw(node, path, "expected a string");
  return node.Scalar();
}

bool Bool(const YAML::Node& node, const std::string& path) {
  if (Absent(node)) return false;
  if (!node.IsScalar()) Throw(node, path, "expected a boolean");
  std::string v = node.Scalar();
  // The lambda takes unsigned char because std::tolower is undefined for negative values. Lowering
  // the text first lets "TRUE" and "Yes" match below.
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "true" || v == "yes" || v == "on" || v == "y") return true;
  if (v == "false" || v == "no" || v == "off" || v == "n") return false;
  Throw(node, path, "expected a boolean");
}

// A *-data field: standard base64 with padding, possibly wrapped in lines.
std::string Data(const YAML::Node& node, const std::string& path) {
  // A YAML literal block keeps the line breaks of wrapped base64, so the decoder is told to skip
  // them.
  auto decoded = DecodeBase64(String(node, path), {.skipLineBreaks = true});
  if (!decoded) throw DecodeError{Where(node, path) + ": " + decoded.error().Text()};
  return std::move(*decoded);
}

// For a null `map`, such as "cluster:" with nothing after it, the result is undefined and the
// field reads as unset. The const reference matters: yaml-cpp's non-const lookup could add the
// missing key to the tree.
YAML::Node Member(const YAML::Node& map, const char* key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return map[key];
}

// Lets an absent node pass, so a null section is accepted and only a value of the wrong kind
// fails.
void RequireMap(const YAML::Node& node, const std::string& path) {
  if (!Absent(node) && !node.IsMap()) Throw(node, path, "expected a mapping");
}

// Calls `fn(entry, path)` for each element of a sequence of named entries.
template <typename Fn>
void ForEachEntry(const YAML::Node& seq, const std::string& path, Fn fn) {
  if (Absent(seq)) return;
  if (!seq.IsSequence()) Throw(seq, path, "expected a list");
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const YAML::Node entry = seq[i];
    const std::string entryPath = Sprintf("%s[%d]", path, i);
    // A null entry is skipped but still counted, so the index in later paths, as in
    // "users[2].user.token", matches the position in the list.
    if (Absent(entry)) continue;
    if (!entry.IsMap()) Throw(entry, entryPath, "expected a mapping");
    fn(entry, entryPath);
  }
}

KubeconfigCluster DecodeCluster(const YAML::Node& n, const std::string& p,
                                const std::string& base) {
  RequireMap(n, p);
  KubeconfigCluster c;
  c.Server = String(Member(n, "server"), p + ".server");
  c.CertificateAuthority =
      ResolvePath(String(Member(n, "certificate-authority"), p + ".certificate-authority"), base);
  c.CertificateAuthorityData =
      Data(Member(n, "certificate-authority-data"), p + ".certificate-authority-data");
  c.InsecureSkipTlsVerify =
      Bool(Member(n, "insecure-skip-tls-verify"), p + ".insecure-skip-tls-verify");
  c.TlsServerName = String(Member(n, "tls-server-name"), p + ".tls-server-name");
  c.ProxyUrl = String(Member(n, "proxy-url"), p + ".proxy-url");
  c.DisableCompression = Bool(Member(n, "disable-compression"), p + ".disable-compression");
  const YAML::Node ext = Member(n, "extensions");
  // Only the presence of extensions is recorded, not what they hold; "extensions: []" counts as
  // none.
  c.HasExtensions = !Absent(ext) && ext.size() > 0;
  return c;
}

// Expects `n` to be a mapping; DecodeUser checks that before the call.
ExecConfig DecodeExec(const YAML::Node& n, const std::string& p, const std::string& base) {
  ExecConfig e;
  e.APIVersion = String(Member(n, "apiVersion"), p + ".apiVersion");
  e.Command = String(Member(n, "command"), p + ".command");
  // A command given as a path is relative to the file; a bare name is looked up in PATH.
  if (e.Command.find('/') != std::string::npos) e.Command = ResolvePath(e.Command, base);
  const YAML::Node args = Member(n, "args");
  if (!Absent(args)) {
    if (!args.IsSequence()) Throw(args, p + ".args", "expected a list");
    for (std::size_t i = 0; i < args.size(); ++i) {
      // A null element becomes an empty argument and is not dropped, so the arguments after it
      // keep their positions.
      e.Args.push_back(String(args[i], Sprintf("%s.args[%d]", p, i)));
    }
  }
  ForEachEntry(Member(n, "env"), p + ".env", [&](const YAML::Node& v, const std::string& vp) {
    e.Env.emplace_back(String(Member(v, "name"), vp + ".name"),
                       String(Member(v, "value"), vp + ".value"));
  });
  e.InstallHint = String(Member(n, "installHint"), p + ".installHint");
  e.ProvideClusterInfo = Bool(Member(n, "provideClusterInfo"), p + ".provideClusterInfo");
  e.InteractiveMode = String(Member(n, "interactiveMode"), p + ".interactiveMode");
  // Older plugin configurations predate the setting; they may prompt when they can.
  if (e.InteractiveMode.empty() && e.APIVersion == kExecAPIVersionV1Beta1) {
    e.InteractiveMode = "IfAvailable";
  }
  return e;
}

KubeconfigUser DecodeUser(const YAML::Node& n, const std::string& p, const std::string& base) {
  RequireMap(n, p);
  KubeconfigUser u;
  u.Token = String(Member(n, "token"), p + ".token");
  u.TokenFile = ResolvePath(String(Member(n, "tokenFile"), p + ".tokenFile"), base);
  u.ClientCertificate =
      ResolvePath(String(Member(n, "client-certificate"), p + ".client-certificate"), base);
  // Path and inline data are decoded independently; when both are given, both are kept and no
  // choice is made here.
  u.ClientCertificateData =
      Data(Member(n, "client-certificate-data"), p + ".client-certificate-data");
  u.ClientKey = ResolvePath(String(Member(n, "client-key"), p + ".client-key"), base);
  u.ClientKeyData = Data(Member(n, "client-key-data"), p + ".client-key-data");
  u.Username = String(Member(n, "username"), p + ".username");
  u.Password = String(Member(n, "password"), p + ".password");
  u.As = String(Member(n, "as"), p + ".as");
  u.AsUID = String(Member(n, "as-uid"), p + ".as-uid");
  // Shared by the groups and by the value list of each extra key; an absent list gives an empty
  // one.
  auto strings = [&](const YAML::Node& list, const std::string& lp) {
    std::vector<std::string> out;
    if (Absent(list)) return out;
    if (!list.IsSequence()) Throw(list, lp, "expected a list");
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(String(list[i], Sprintf("%s[%d]", lp, i)));
    return out;
  };
  u.AsGroups = strings(Member(n, "as-groups"), p + ".as-groups");
  const YAML::Node extra = Member(n, "as-user-extra");
  if (!Absent(extra)) {
    RequireMap(extra, p + ".as-user-extra");
    for (const auto& entry : extra) {
      // The keys are free-form, so they are iterated, not looked up. A key that is a list or
      // mapping makes as() throw a YAML exception, which ParseKubeconfig catches.
      const std::string key = entry.first.as<std::string>();
      u.AsUserExtra[key] = strings(entry.second, p + ".as-user-extra." + key);
    }
  }
  const YAML::Node exec = Member(n, "exec");
  // A null "exec:" counts as absent and leaves the field untouched.
  if (!Absent(exec)) {
    RequireMap(exec, p + ".exec");
    u.Exec = DecodeExec(exec, p + ".exec", base);
  }
  const YAML::Node provider = Member(n, "auth-provider");
  if (!Absent(provider)) {
    RequireMap(provider, p + ".auth-provider");
    // Only the provider's name is kept; its other settings are not read.
    u.AuthProvider = String(Member(provider, "name"), p + ".auth-provider.name");
  }
  return u;
}

// The cluster and user are references by name; whether such entries exist is not checked here.
KubeconfigContext DecodeContext(const YAML::Node& n, const std::string& p) {
  RequireMap(n, p);
  KubeconfigContext c;
  c.Cluster = String(Member(n, "cluster"), p + ".cluster");
  c.User = String(Member(n, "user"), p + ".user");
  c.Namespace = String(Member(n, "namespace"), p + ".namespace");
  return c;
}

}  // namespace

// Must test every field that DecodeCluster fills, so a field added there belongs here too.
// Explicit defaults still count as empty, for example "disable-compression: false".
bool KubeconfigCluster::Empty() const {
  return Server.empty() && CertificateAuthority.empty() && CertificateAuthorityData.empty() &&
         !InsecureSkipTlsVerify && TlsServerName.empty() && ProxyUrl.empty() &&
         !DisableCompression && !HasExtensions;
}

Result<Kubeconfig> ParseKubeconfig(std::string_view yaml, const std::string& baseDir) {
  Kubeconfig config;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (Absent(root)) return config;  // an empty file is an empty configuration
    if (!root.IsMap()) Throw(root, "the document", "expected a mapping");
    // A name that occurs twice in one text keeps its last entry, whereas MergeKubeconfig keeps the
    // first across configurations. An entry without a name is stored under "".
    ForEachEntry(root["clusters"], "clusters", [&](const YAML::Node& e, const std::string& p) {
      config.Clusters[String(e["name"], p + ".name")] =
          DecodeCluster(Member(e, "cluster"), p + ".cluster", baseDir);
    });
    ForEachEntry(root["users"], "users", [&](const YAML::Node& e, const std::string& p) {
      config.Users[String(e["name"], p + ".name")] =
          DecodeUser(Member(e, "user"), p + ".user", baseDir);
    });
    ForEachEntry(root["contexts"], "contexts", [&](const YAML::Node& e, const std::string& p) {
      config.Contexts[String(e["name"], p + ".name")] =
          DecodeContext(Member(e, "context"), p + ".context");
    });
    config.CurrentContext = String(root["current-context"], "current-context");
  } catch (const DecodeError& e) {
    return Fail(Error::New(e.text));
  } catch (const YAML::Exception& e) {
    // The message names the problem and position only; values are never quoted.
    if (e.mark.is_null()) return Fail(Errorf("%s", e.msg));
    // Uses `msg`, which lacks the position, and adds it here counted from one, as Where does.
    return Fail(Errorf("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception&) {
    // YAML::Exception derives from std::exception, so this general clause has to stay after the
    // one for YAML.
    return Fail(Errorf("the file could not be decoded"));
  }
  return config;
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // Passing the file's own directory makes relative paths independent of the directory the process
  // runs in.
  return ParseKubeconfig(*data, AbsoluteDir(path));
}

// The first configuration wins, so merge in order of falling precedence. Map insert skips names
// already present, and entries are never combined field by field: if both have a user "dev", one
// with a token and one with a password, only the entry in `into` remains.
void MergeKubeconfig(Kubeconfig& into, const Kubeconfig& from) {
  into.Clusters.insert(from.Clusters.begin(), from.Clusters.end());
  into.Users.insert(from.Users.begin(), from.Users.end());
  into.Contexts.insert(from.Contexts.begin(), from.Contexts.end());
  // An empty value counts as not set, so the first configuration that names a current context
  // decides it.
  if (into.CurrentContext.empty()) into.CurrentContext = from.CurrentContext;
}

}  // namespace cbp::kube
