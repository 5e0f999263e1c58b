/*
 * Serves gRPC server reflection in two protocol versions with one template. Each request read from
 * the stream goes to Answer, which asks the shared ReflectionIndex and packs the result into a
 * single response. A failed lookup travels inside that response, so the stream stays open for
 * further questions. The two factory functions at the end choose the version.
 */
#include "plugin/framework/transport/reflection_service.h"

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace cbp {
namespace {

// The two versions have the same messages in different packages.
struct V1 {
  using Service = grpc::reflection::v1::ServerReflection::Service;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
};
struct V1Alpha {
  using Service = grpc::reflection::v1alpha::ServerReflection::Service;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
};

// `Api` supplies the service base and the message types. The body compiles for both versions
// because their messages and enum cases have the same names.
template <typename Api>
class ReflectionService final : public Api::Service {
 public:
  using Request = typename Api::Request;
  using Response = typename Api::Response;

  explicit ReflectionService(std::shared_ptr<ReflectionIndex> index) : index_(std::move(index)) {}

  // Answers each request of the stream with one response, until the host
  // ends the stream.
  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    Request request;
    while (stream->Read(&request)) {
      // A failed Write means the stream is broken, so no further requests are read.
      if (!stream->Write(Answer(request))) break;
    }
    return grpc::Status::OK;
  }

 private:
  // Builds the one reply to `request`. Service lists and extension numbers return from within the
  // switch; file lookups and failures leave it with `status` set and share the code below.
  Response Answer(const Request& request) {
    Response response;
    // Host and request are echoed so the client can match the reply to its question.
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;
    std::vector<std::string> files;
    grpc::Status status;
    switch (request.message_request_case()) {
      case Request::kListServices:
        for (const std::string& name : index_->Services()) {
          response.mutable_list_services_response()->add_service()->set_name(name);
        }
        return response;
      case Request::kFileByFilename:
        status = index_->FileByName(request.file_by_filename(), &files);
        break;
      case Request::kFileContainingSymbol:
        status = index_->FileContainingSymbol(request.file_containing_symbol(), &files);
        break;
      case Request::kFileContainingExtension:
        status = index_->FileContainingExtension(
            request.file_containing_extension().containing_type(),
            request.file_containing_extension().extension_number(), &files);
        break;
      case Request::kAllExtensionNumbersOfType: {
        std::string base;
        std::vector<int> numbers;
        status = index_->ExtensionNumbers(request.all_extension_numbers_of_type(), &base, &numbers);
        // On failure the code falls out of the switch to the shared error reply, with `base` and
        // `numbers` unused.
        if (status.ok()) {
          auto* answer = response.mutable_all_extension_numbers_response();
          answer->set_base_type_name(base);
          for (int number : numbers) answer->add_extension_number(number);
          return response;
        }
        break;
      }
      // Also taken by a request in which no question is set.
      default:
        status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown reflection request");
        break;
    }
    // The lookup's gRPC code and text become response fields; the call's own status remains OK.
    if (!status.ok()) {
      response.mutable_error_response()->set_error_code(status.error_code());
      response.mutable_error_response()->set_error_message(status.error_message());
      return response;
    }
    auto* answer = response.mutable_file_descriptor_response();
    // Keeps the index's order, with the requested file first and its imports after it. The strings
    // are moved because descriptors can be large.
    for (std::string& file : files) answer->add_file_descriptor_proto(std::move(file));
    return response;
  }

  // Shared, so the services of both versions can answer from the same index.
  std::shared_ptr<ReflectionIndex> index_;
};

}  // namespace

// A gRPC server does not own the services registered with it, so the caller must keep the result
// alive as long as the server uses it.
std::unique_ptr<grpc::Service> NewReflectionServiceV1(std::shared_ptr<ReflectionIndex> index) {
  return std::make_unique<ReflectionService<V1>>(std::move(index));
}

std::unique_ptr<grpc::Service> NewReflectionServiceV1Alpha(std::shared_ptr<ReflectionIndex> index) {
  return std::make_unique<ReflectionService<V1Alpha>>(std::move(index));
}

}  // namespace cbp
