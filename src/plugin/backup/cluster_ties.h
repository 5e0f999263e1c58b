// The selective collector's steps for what travels with a Cluster although
// no owner reference or label ties it there: Secrets named after it, the
// ClusterResourceSets bound to it, and objects its provider marks to move
// with the clusters of their namespace.
#pragma once

#include <vector>

#include "kube/record_store.h"
#include "plugin/backup/additional_resources.h"
#include "plugin/backup/result_set.h"
#include "plugin/core/discoverer.h"
#include "plugin/core/graph.h"
#include "plugin/framework/logger.h"

namespace cbp::backup {

// Secrets of the cluster's namespace without owner references named
// "<cluster>-<purpose>", for each purpose of a Cluster API cluster Secret
// (kubeconfig, ca, etcd, sa, proxy).
void addSecretsTiedByName(const FieldLogger& logger, const ClusterRef& cluster,
                          const kube::RecordStore& eligible, ResultSet& result);

// The cluster's ClusterResourceSetBindings (named after it, or naming it in
// spec.clusterName), every ClusterResourceSet a binding names and every
// Secret and ConfigMap such a set applies, each with everything below it
// in the graph. A set or resource that is not among the eligible objects,
// and a malformed binding or entry, are skipped with a warning.
Status addClusterResourceSetBindings(const FieldLogger& logger, const ClusterRef& cluster,
                                     const Graph& graph,
                                     const kube::RecordStore& eligible,
                                     Discoverer& discoverer, ResultSet& result);

// Objects of the cluster's namespace labelled to move with its clusters;
// the hierarchy label brings everything below the object too.
void addForceMoveObjects(const FieldLogger& logger, const ClusterRef& cluster, const Graph& graph,
                         const kube::RecordStore& eligible, ResultSet& result);

}  // namespace cbp::backup
