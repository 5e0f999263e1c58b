// The standard server reflection service, in both of its published
// versions, answering from one ReflectionIndex.
#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include "plugin/framework/transport/reflection_index.h"

namespace cbp {

// The "grpc.reflection.v1.ServerReflection" service over `index`.
std::unique_ptr<grpc::Service> NewReflectionServiceV1(std::shared_ptr<ReflectionIndex> index);

// The "grpc.reflection.v1alpha.ServerReflection" service over `index`.
std::unique_ptr<grpc::Service> NewReflectionServiceV1Alpha(std::shared_ptr<ReflectionIndex> index);

}  // namespace cbp
