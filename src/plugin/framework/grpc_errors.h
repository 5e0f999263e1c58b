// Errors on the wire: a gRPC status with the error's full text and, when
// the error's outermost layer recorded a stack, a Stack detail packed into
// the standard rich-error trailer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <exception>
#include <optional>
#include <vector>

#include "Shared.pb.h"
#include "google/protobuf/any.pb.h"
#include "plugin/framework/logger.h"
#include "util/error.h"

namespace cbp {

// The status for `err` with `code`; `details` come first, then the Stack.
grpc::Status NewGRPCErrorWithCode(const Error& err, grpc::StatusCode code,
                                  const std::vector<google::protobuf::Any>& details = {});

// NewGRPCErrorWithCode with code Unknown.
grpc::Status NewGRPCError(const Error& err);

// The stack recorded by the outermost layer of `err`, if it recorded one.
std::optional<generated::Stack> ErrorStack(const Error& err);

// Turns what a service method's body threw into the error the call fails
// with: an Error with a recorded stack passes unchanged; another exception
// becomes "plugin panicked: <what>, stack trace: <dump>"; any other value
// "plugin panicked: <value>". The result carries code Aborted.
grpc::Status HandlePanic(std::exception_ptr thrown);

// Runs a service method's body; whatever it throws is reported through
// HandlePanic instead of escaping into the gRPC library. The log lines the
// call wrote go out before its reply, an error reply included.
template <typename Body>
grpc::Status GuardCall(Body&& body) {
  grpc::Status status;
  try {
    status = body();
  } catch (...) {
    status = HandlePanic(std::current_exception());
  }
  FlushLogs();
  return status;
}

}  // namespace cbp
