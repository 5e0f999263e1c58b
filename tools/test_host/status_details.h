// Reading the rich error details that a failed call carries: the
// google.rpc.Status in the call's "grpc-status-details-bin" trailer.
#pragma once

#include <grpcpp/support/status.h>

#include <vector>

#include "Shared.pb.h"
#include "google/rpc/status.pb.h"
#include "util/error.h"

namespace cbp::testhost {

// Type URL of a packed generated.Stack detail.
inline constexpr const char* kStackTypeUrl = "type.googleapis.com/generated.Stack";

// The decoded details of `status`; an empty google.rpc.Status when the call
// carried none. Fails when the trailer does not decode.
Result<google::rpc::Status> DecodeStatusDetails(const grpc::Status& status);

// The generated.Stack details of `status`, in the order sent; empty when it
// carries none. Fails when the trailer or a Stack detail does not decode.
Result<std::vector<generated::Stack>> StackDetails(const grpc::Status& status);

}  // namespace cbp::testhost
