/*
 * Builds the gRPC status a failed call returns from an Error or from a caught exception.
 * HandlePanic first turns the exception into an Error, and both it and NewGRPCError end in
 * NewGRPCErrorWithCode, which attaches the caller's details and the frames ErrorStack resolves.
 */
#include "plugin/framework/grpc_errors.h"

#include "google/rpc/status.pb.h"

namespace cbp {

std::optional<generated::Stack> ErrorStack(const Error& err) {
  if (!err.HasStack()) return std::nullopt;
  generated::Stack stack;
  for (StackFrameAddress frame : err.Stack()) {
    const LocationInfo loc = GetFrameLocationInfo(frame);
    generated::StackFrame* out = stack.add_frames();
    out->set_file(loc.File);
    out->set_line(static_cast<int32_t>(loc.Line));
    out->set_function(loc.Function);
  }
  return stack;
}

grpc::Status NewGRPCErrorWithCode(const Error& err, grpc::StatusCode code,
                                  const std::vector<google::protobuf::Any>& details) {
  // An OK status cannot carry an error, so this code drops the text and the details.
  if (code == grpc::StatusCode::OK) return grpc::Status::OK;
  google::rpc::Status status;
  status.set_code(static_cast<int32_t>(code));
  status.set_message(err.Text());
  for (const auto& detail : details) *status.add_details() = detail;
  if (std::optional<generated::Stack> stack = ErrorStack(err)) {
    status.add_details()->PackFrom(*stack);
  }
  // With no details the plain code and text say everything, so no encoded copy is sent.
  if (status.details_size() == 0) return grpc::Status(code, err.Text());
  std::string encoded;
  if (!status.SerializeToString(&encoded)) {
    return grpc::Status(grpc::StatusCode::UNKNOWN,
                        "error adding details to the gRPC error: cannot encode the status details");
  }
  // The encoded message repeats the code and text because rich-error readers take all three parts
  // from it.
  return grpc::Status(code, err.Text(), encoded);
}

grpc::Status NewGRPCError(const Error& err) {
  return NewGRPCErrorWithCode(err, grpc::StatusCode::UNKNOWN);
}

[[gnu::noinline]] grpc::Status HandlePanic(std::exception_ptr thrown) {
  if (!thrown) return grpc::Status::OK;
  std::optional<Error> err;
  try {
    std::rethrow_exception(thrown);
  } catch (const Error& e) {
    if (e.HasStack()) {
      err = e;
    } else {
      err = Error::Wrap(Errorf("%v, stack trace: %s", e.Text(), CurrentStackDump()),
                        "plugin panicked");
    }
  } catch (const std::exception& e) {
    err = Error::Wrap(Errorf("%v, stack trace: %s", e.what(), CurrentStackDump()), "plugin panicked");
  } catch (const char* text) {
    err = Errorf("plugin panicked: %v", text);
  } catch (const std::string& text) {
    err = Errorf("plugin panicked: %v", text);
  } catch (long long value) {
    // A handler matches a thrown number by its exact type, without conversion: a thrown long fits
    // neither this one nor the int one and is reported as "unknown value".
    err = Errorf("plugin panicked: %v", value);
  } catch (int value) {
    err = Errorf("plugin panicked: %v", value);
  } catch (...) {
    err = Errorf("plugin panicked: %v", "unknown value");
  }
  return NewGRPCErrorWithCode(*err, grpc::StatusCode::ABORTED);
}

}  // namespace cbp
