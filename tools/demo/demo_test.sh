#!/usr/bin/env bash
# Runs the demo and checks its report against the sample cluster's known
# contents.
set -euo pipefail
demo=$1 plugin=$2
report=$("$demo" --plugin "$plugin")
echo "$report"
expect() {
  grep -qF -- "$1" <<<"$report" || { echo "demo report lacks: $1" >&2; exit 1; }
}
expect "ListPlugins: BackupItemAction quarrow.io/cluster-backup-plugin"
expect "AppliesTo: cluster.cluster.x-k8s.io"
expect "handshake: core 1, protocol 2, unix socket"
expect "mutual TLS"
for c in c1 c2 c3; do expect "Backup of Cluster ns1/$c (backup namespace quarrow,"; done
expect "spec.paused (none) -> true; annotation backup.quarrow.io/must-include-additional-items (none) -> \"true\""
expect "61 additional items to back up with it"
expect "34 additional items to back up with it"
expect "16 additional items to back up with it"
expect "105 additional items to back up with it"
# A current Cluster API: Clusters arrive as v1beta2; e1's class lives in
# another namespace and comes with it, in either version.
expect "stored as cluster.x-k8s.io/v1beta2; ClusterClass ns1/cc1"
expect "stored as cluster.x-k8s.io/v1beta2; ClusterClass shared-classes/shared-class"
expect "stored as cluster.x-k8s.io/v1beta1; ClusterClass shared-classes/shared-class"
expect "of them 4 from namespace shared-classes"
expect "approach: selective-backup"
expect "approach: backup-everything"
expect "the plugin exited with status 0 and removed its socket."
expect "ListPlugins: RestoreItemActionV2 quarrow.io/cluster-backup-plugin"
expect "ListPlugins: ItemBlockAction quarrow.io/cluster-backup-plugin"
# The round trip: references put back, nothing collected, Clusters checked
# and resumed.
expect "garbage-collected in the target: 0 objects"
expect "Cluster ns1/c1 checked and resumed"
expect "Cluster ns2/d1 checked and resumed"
# What the collection warns about is shown under its Cluster.
expect "    ClusterClass ns1/missing-class: not found: the Cluster is backed up without its class and templates"
expect "    ClusterResourceSet ns1/gone-set: named by a binding but not found: skipped"
expect "    ConfigMap ns1/shared-addons-gone: applied by a ClusterResourceSet but not found: skipped"
# A Cluster shown twice says why.
expect "  shown again: with the other approach, backup-everything"
expect "  shown again: handed over as v1beta1"
# The lost object's reason is worked out, and its loss was expected.
expect "configmaps/ns1/c1-addon-values: its owner reference names Cluster c1-renamed by the UID of Cluster c1; a restore finds owners by name, so it could not be put back (expected"
grep -qF "NOT EXPECTED" <<<"$report" && { echo "the round trip lost an object it should not" >&2; exit 1; }
# The working folder, which holds kubeconfigs with client keys, is gone.
work=$(grep -o 'unix socket /tmp/cbp-demo-[A-Za-z0-9]*' <<<"$report" | head -1 | cut -d' ' -f3)
[ -n "$work" ] || { echo "no working folder named in the report" >&2; exit 1; }
[ ! -e "$work" ] || { echo "the demo left $work behind" >&2; exit 1; }
# No plugin process is left behind (one just shut down may take a moment
# to exit on a loaded machine).
for _ in $(seq 50); do
  pgrep -f "^$plugin" >/dev/null || exit 0
  sleep 0.1
done
echo "a plugin process is still running" >&2
pgrep -fa "^$plugin" >&2
exit 1
