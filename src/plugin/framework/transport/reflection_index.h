// Answers server reflection questions from a descriptor pool (the pool of
// the generated message and service code by default) and the names of the
// services that one gRPC server registered.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <mutex>
#include <string>
#include <vector>

namespace cbp {

class ReflectionIndex {
 public:
  // `pool` null: the generated pool, looked up on the first question (making
  // it costs the process's start-up a twentieth, and few hosts ask).
  explicit ReflectionIndex(const google::protobuf::DescriptorPool* pool = nullptr) : pool_(pool) {}

  // Records the names of the server's services, once it is built.
  void SetServices(std::vector<std::string> names);

  // The recorded service names, in registration order.
  std::vector<std::string> Services();

  // The serialized descriptor of file `name`, then those of the files it
  // imports, directly or not, each once. NotFound when the pool has no such
  // file.
  grpc::Status FileByName(const std::string& name, std::vector<std::string>* out) const;

  // As FileByName, for the file that defines the fully qualified `symbol`
  // (a service, method, message, field, enum, enum value or extension).
  grpc::Status FileContainingSymbol(const std::string& symbol, std::vector<std::string>* out) const;

  // As FileByName, for the file that defines extension `number` of message
  // type `type`.
  grpc::Status FileContainingExtension(const std::string& type, int number,
                                       std::vector<std::string>* out) const;

  // The full name of message type `type` and the numbers of its known
  // extensions, ascending.
  grpc::Status ExtensionNumbers(const std::string& type, std::string* baseTypeName,
                                std::vector<int>* numbers) const;

 private:
  void AppendFileWithImports(const google::protobuf::FileDescriptor* file,
                             std::vector<std::string>* out) const;

  const google::protobuf::DescriptorPool* pool() const {
    return pool_ != nullptr ? pool_ : google::protobuf::DescriptorPool::generated_pool();
  }

  const google::protobuf::DescriptorPool* pool_;
  std::mutex mu_;
  std::vector<std::string> services_;
};

}  // namespace cbp
