// The selective collector's steps that fetch whole objects of the
// infrastructure provider or list across the whole management cluster.
#pragma once

#include "plugin/backup/additional_resources.h"
#include "plugin/backup/result_set.h"
#include "plugin/core/discoverer.h"
#include "plugin/core/graph.h"
#include "plugin/framework/logger.h"

namespace cbp::backup {

Status addIPPoolDependents(const FieldLogger& logger, const ClusterRef& cluster, const Graph& graph,
                           Discoverer& discoverer, ResultSet& result);
Status addQelvarClusterIdentity(const FieldLogger& logger, const ClusterRef& cluster,
                                const Graph& graph, Discoverer& discoverer,
                                const PluginConfig& config, ResultSet& result);
Status addExtConfigResources(const FieldLogger& logger, Discoverer& discoverer, ResultSet& result);

}  // namespace cbp::backup
