/*
 * Turns command-line flags into a report on one Cluster's backup. The flags become Options, which
 * choose a client configuration; the client fetches the Cluster, and CollectClusterBackup works
 * out the objects, reasons and warnings from it. That one collection result then goes to the
 * table, JSON or DOT printer, none of which contacts the server. The report goes to `out`, while
 * errors, progress and the closing warning count go to `err`, so the report can be piped by
 * itself.
 */
#include "preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/backup/backup_cluster_action.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/version.h"

namespace cbp::preview {
namespace {

// Written to `out` for --help and to `err` after a flag error. The defaults it quotes are set in
// Options and RunPreview, so they have to change together.
constexpr const char* kUsage =
    "Usage: cluster-backup-preview --cluster NAME [flags]\n"
    "\n"
    "Shows every object a backup of the Cluster NAME would carry with it, and why.\n"
    "\n"
    "Flags:\n"
    "  --cluster NAME            the Cluster to preview (required)\n"
    "  --namespace NS            the Cluster's namespace (default: the context's namespace, else \"default\")\n"
    "  --backup-namespace NS     namespace of the backup, where the plugin configuration lives (default \"quarrow\")\n"
    "  --kubeconfig FILE         kubeconfig to use (default: KUBECONFIG, then ~/.kube/config, then in-cluster)\n"
    "  --context NAME            kubeconfig context to use (default: the current context)\n"
    "  --output table|json|dot   report format (default table; dot draws the ownership graph)\n"
    "  --strict                  exit with status 3 when the collection warns about the Cluster\n"
    "  --verbose                 also write the collector's log lines to standard error\n"
    "  --version                 show the version\n"
    "  --help                    show this text\n";

// An empty `ns`, `kubeconfig` or `context` means the flag was not given; RunPreview resolves the
// namespace later, once the client configuration is loaded.
struct Options {
  std::string cluster, ns, backupNamespace = "quarrow", kubeconfig, context, output = "table";
  bool verbose = false;
  bool strict = false;
  bool help = false;
  bool version = false;
};

// Parses the flags; an error text names what is wrong.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  // Maps each flag that takes a value to the field it fills. The pointers refer to the local `o`,
  // so the map must not outlive it. A new flag of this sort needs an entry here and a line in
  // kUsage.
  const std::map<std::string, std::string*> valued = {
      {"cluster", &o.cluster},       {"namespace", &o.ns},  {"backup-namespace", &o.backupNamespace},
      {"kubeconfig", &o.kubeconfig}, {"context", &o.context}, {"output", &o.output}};
  // Indexed rather than range-based because a flag may consume the argument after it.
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string arg = args[k];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
      continue;
    }
    if (arg == "--strict") {
      o.strict = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    // The short forms -h and -v were handled above, so any other argument without two leading
    // dashes ends here.
    if (!arg.starts_with("--")) return Fail(Errorf("unexpected argument %q", arg));
    std::string name = arg.substr(2), value;
    bool hasValue = false;
    // Only the first '=' splits: "--output=dot" gives name "output" and value "dot", and later '='
    // characters stay in the value. "--namespace=" counts as having an empty value, so it does not
    // take the next argument.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto found = valued.find(name);
    if (found == valued.end()) return Fail(Errorf("unknown flag %q", "--" + name));
    if (!hasValue) {
      if (k + 1 >= args.size()) return Fail(Errorf("flag %q needs a value", "--" + name));
      // Advancing `k` keeps the value from being parsed as a flag on the next round. When a flag
      // is repeated, the last value wins.
      value = args[++k];
    }
    *found->second = value;
  }
  // Returns before the checks below, so --help and --version work without --cluster. Unknown flags
  // have already failed in the loop.
  if (o.help || o.version) return o;
  if (o.cluster.empty()) return Fail(Error::New("--cluster is required"));
  if (o.output != "table" && o.output != "json" && o.output != "dot") {
    return Fail(Errorf("--output must be table, json or dot, not %q", o.output));
  }
  return o;
}

// Adapts the appending helper to stream expressions. The callers add no quotes of their own around
// the result.
std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

void PrintTable(std::ostream& out, const std::string& ns, const std::string& name,
                const backup::ClusterCollection& result) {
  out << "Cluster " << ns << "/" << name << ": " << result.Items.size()
      << " objects to back up with it (approach " << result.Approach << ")\n\n";
  std::vector<std::vector<std::string>> rows = {{"RESOURCE", "NAMESPACE", "NAME", "REASON"}};
  for (const auto& item : result.Items) {
    const auto& id = item.Identifier;
    rows.push_back({id.GroupResource(), id.Namespace.empty() ? "-" : id.Namespace, id.Name, item.Reason});
  }
  // One width per column, header included because it is the first row. The 4 must match the number
  // of cells in each row, since `c` indexes both.
  std::vector<std::size_t> widths(4, 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads to the column width plus two spaces: "NAME" in a column 10 wide gets 8. The last
      // column is left unpadded, so lines have no trailing blanks.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out << line << "\n";
  }
  if (result.Warnings.empty()) return;
  out << "\nWarnings:\n";
  for (const auto& warning : result.Warnings) out << "  " << backup::WarningText(warning) << "\n";
}

// Writes the JSON piece by piece, with keys in a fixed order and one item or warning per line.
// Values from the cluster must pass through JsonString, or a quote in a name would break the
// document.
void PrintJson(std::ostream& out, const std::string& ns, const std::string& name,
               const backup::ClusterCollection& result) {
  out << "{\"cluster\":{\"namespace\":" << JsonString(ns) << ",\"name\":" << JsonString(name)
      << "},\"approach\":" << JsonString(result.Approach) << ",\"items\":[";
  for (std::size_t k = 0; k < result.Items.size(); ++k) {
    const auto& item = result.Items[k];
    const auto& id = item.Identifier;
    // The comma precedes every element but the first, so none trails the last.
    out << (k ? "," : "") << "\n  {\"group\":" << JsonString(id.Group)
        << ",\"resource\":" << JsonString(id.Resource) << ",\"namespace\":" << JsonString(id.Namespace)
        << ",\"name\":" << JsonString(id.Name) << ",\"kind\":" << JsonString(item.Kind)
        << ",\"reason\":" << JsonString(item.Reason) << "}";
  }
  out << "\n],\"warnings\":[";
  for (std::size_t k = 0; k < result.Warnings.size(); ++k) {
    const auto& warning = result.Warnings[k];
    out << (k ? "," : "") << "\n  {\"reason\":" << JsonString(warning.Reason)
        << ",\"object\":{\"kind\":" << JsonString(warning.Kind)
        << ",\"namespace\":" << JsonString(warning.Namespace)
        << ",\"name\":" << JsonString(warning.Name) << "},\"detail\":" << JsonString(warning.Detail)
        << "}";
  }
  // The line break is written only after warnings, so an empty list closes as "[]".
  out << (result.Warnings.empty() ? "" : "\n") << "]}\n";
}

// The ownership graph among the Cluster and the objects to back up.
void PrintDot(std::ostream& out, const std::string& ns, const std::string& name,
              const std::string& clusterUID, const backup::ClusterCollection& result) {
  // Makes a DOT string: quotes and backslashes are escaped, and a real line break becomes the two
  // characters \n, which Graphviz shows as a new line in a label.
  auto quote = [](std::string_view text) {
    std::string q = "\"";
    for (char c : text) {
      if (c == '\n') {
        q += "\\n";
        continue;
      }
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  out << "digraph " << quote("backup of " + ns + "/" + name) << " {\n"
      << "  rankdir=LR;\n  node [shape=box, fontsize=10];\n";
  // UIDs of the nodes drawn. It is filled completely before any edge is written, because an owner
  // may come later in the list than the object it owns.
  std::set<std::string> present = {clusterUID};
  out << "  " << quote(clusterUID) << " [label=" << quote("Cluster\n" + ns + "/" + name)
      << ", style=bold];\n";
  for (const auto& item : result.Items) {
    present.insert(item.UID);
    const auto& id = item.Identifier;
    const std::string where = id.Namespace.empty() ? id.Name : id.Namespace + "/" + id.Name;
    out << "  " << quote(item.UID) << " [label=" << quote(item.Kind + "\n" + where + "\n(" + item.Reason + ")")
        << "];\n";
  }
  // Owner to owned; an object with no owner in the graph hangs from the
  // Cluster, the edge labelled with the reason it is included.
  for (const auto& item : result.Items) {
    bool owned = false;
    for (const auto& owner : item.OwnerUIDs) {
      // Graphviz creates a node for any unknown name in an edge, so owners outside the graph are
      // skipped; otherwise bare UIDs would appear as extra boxes.
      if (owner == item.UID || !present.contains(owner)) continue;
      out << "  " << quote(owner) << " -> " << quote(item.UID) << ";\n";
      owned = true;
    }
    // The UID comparison keeps the Cluster from pointing at itself should it be among the items.
    if (!owned && item.UID != clusterUID) {
      out << "  " << quote(clusterUID) << " -> " << quote(item.UID) << " [style=dashed, label="
          << quote(item.Reason) << ", fontsize=8];\n";
    }
  }
  // The warnings on a note tied to the Cluster.
  if (!result.Warnings.empty()) {
    // All warnings share one node, one per line of its label.
    std::string note = "Warnings";
    for (const auto& warning : result.Warnings) note += "\n" + backup::WarningText(warning);
    out << "  \"warnings\" [shape=note, color=orange, label=" << quote(note) << "];\n"
        << "  " << quote(clusterUID) << " -> \"warnings\" [style=dashed, color=orange, arrowhead=none];\n";
  }
  out << "}\n";
}

}  // namespace

int RunPreview(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool progress) {
  Result<Options> options = ParseArgs(args);
  if (!options) {
    err << "cluster-backup-preview: " << options.error().Text() << "\n\n" << kUsage;
    return kExitUsage;
  }
  if (options->help) {
    out << kUsage;
    return kExitOk;
  }
  if (options->version) {
    out << "cluster-backup-preview " << Version() << "\n";
    return kExitOk;
  }

  kube::LoadOptions load = kube::LoadOptions::FromEnvironment();
  load.ExplicitPath = options->kubeconfig;
  load.Context = options->context;
  Result<kube::ClientConfig> config = kube::LoadClientConfig(load);
  if (!config) {
    err << Error::Wrap(config.error(), "failed to get the Kubernete client config").Text() << "\n";
    return kExitCollectionError;
  }
  // The first non-empty choice wins. The result is used both to fetch the Cluster and in the
  // report's heading.
  const std::string ns =
      !options->ns.empty() ? options->ns : (!config->Namespace.empty() ? config->Namespace : "default");

  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config);
  if (!client) {
    err << Error::Wrap(client.error(), "failed to create the client").Text() << "\n";
    return kExitCollectionError;
  }
  // Read as the backup server reads it: in the version the server prefers.
  Result<kube::GroupVersionResource> clusters = (*client)->PreferredResource("cluster.x-k8s.io", "clusters");
  // A failed lookup of the resource is carried into the same Result, so the one check below
  // reports either failure.
  Result<nlohmann::json> cluster = clusters ? (*client)->Get(*clusters, ns, options->cluster)
                                            : Result<nlohmann::json>(Fail(clusters.error()));
  if (!cluster) {
    err << Wrapf(cluster.error(), "failed to get cluster %s/%s", ns, options->cluster).Text() << "\n";
    return kExitCollectionError;
  }
  const std::string clusterUID = cluster->value("/metadata/uid"_json_pointer, std::string());

  // The collector's log lines go to standard error only when asked for.
  const int logFd = options->verbose ? ::dup(2) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // With --verbose `logFd` is a duplicate of standard error, so closing it after the collection
  // leaves standard error itself open. The logger must not be used after that close.
  const FieldLogger logger = NewPluginLogger(logFd);
  backup::ProgressFunc onProgress;
  if (progress) {
    onProgress = [&err](const std::string& resource, std::size_t done, std::size_t total) {
      // Returns to the start of the line and erases it, so each step overwrites the last. The
      // flush is needed because no newline is written.
      err << "\r\033[Klisting " << done << "/" << total << ": " << resource << std::flush;
    };
  }
  // A minimal Backup object holding nothing but the namespace.
  const nlohmann::json backup = {{"metadata", {{"namespace", options->backupNamespace}}}};
  Result<backup::ClusterCollection> result =
      backup::CollectClusterBackup(logger, *config, *cluster, backup, onProgress);
  // Comes before the result is checked, so a failure message also starts on a clean line.
  if (progress) err << "\r\033[K" << std::flush;
  ::close(logFd);
  if (!result) {
    err << result.error().Text() << "\n";
    return kExitCollectionError;
  }
  // ParseArgs admits three formats only, so the final branch is the table.
  if (options->output == "json") {
    PrintJson(out, ns, options->cluster, *result);
  } else if (options->output == "dot") {
    PrintDot(out, ns, options->cluster, clusterUID, *result);
  } else {
    PrintTable(out, ns, options->cluster, *result);
  }
  // Reached after the report is written, so --strict changes the exit status but not the output.
  if (const std::size_t warned = result->Warnings.size(); warned > 0) {
    err << Sprintf("cluster-backup-preview: %d %s for Cluster %s/%s (see the report)\n", warned,
                   warned == 1 ? "warning" : "warnings", ns, options->cluster);
    if (options->strict) return kExitWarnings;
  }
  return kExitOk;
}

}  // namespace cbp::preview
