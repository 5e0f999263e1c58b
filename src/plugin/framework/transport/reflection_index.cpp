/*
 * Looks up protobuf descriptors by file name, symbol or extension and hands them out in serialized
 * form. The three file lookups differ only in how they find the file; AppendFileWithImports then
 * adds it and its imports to the caller's vector. Failed lookups return NOT_FOUND and leave the
 * output arguments untouched. The mutex guards just the service names, which are set after
 * construction; the pool pointer does not change.
 */
#include "plugin/framework/transport/reflection_index.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <set>

namespace cbp {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

void ReflectionIndex::SetServices(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mu_);
  services_ = std::move(names);
}

std::vector<std::string> ReflectionIndex::Services() {
  // The copy is made under the lock, so the caller can walk the names while SetServices replaces
  // them.
  std::lock_guard<std::mutex> lock(mu_);
  return services_;
}

void ReflectionIndex::AppendFileWithImports(const FileDescriptor* file,
                                            std::vector<std::string>* out) const {
  // Breadth-first walk. If a imports b and c, and both import d, the queue runs a; b, c; c, d; d,
  // d, and the output is a, b, c, d.
  std::set<const FileDescriptor*> seen;
  std::vector<const FileDescriptor*> pending = {file};
  while (!pending.empty()) {
    const FileDescriptor* next = pending.front();
    pending.erase(pending.begin());
    // Duplicates are dropped when taken from the queue, not when added, so a file may wait there
    // more than once.
    if (!seen.insert(next).second) continue;
    google::protobuf::FileDescriptorProto proto;
    next->CopyTo(&proto);
    // Each element is one binary FileDescriptorProto.
    out->push_back(proto.SerializeAsString());
    for (int i = 0; i < next->dependency_count(); ++i) pending.push_back(next->dependency(i));
  }
}

grpc::Status ReflectionIndex::FileByName(const std::string& name,
                                         std::vector<std::string>* out) const {
  const FileDescriptor* file = pool()->FindFileByName(name);
  if (file == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "file not found: " + name);
  AppendFileWithImports(file, out);
  return grpc::Status::OK;
}

grpc::Status ReflectionIndex::FileContainingSymbol(const std::string& symbol,
                                                   std::vector<std::string>* out) const {
  const FileDescriptor* file = pool()->FindFileContainingSymbol(symbol);
  if (file == nullptr) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "symbol not found: " + symbol);
  }
  AppendFileWithImports(file, out);
  return grpc::Status::OK;
}

grpc::Status ReflectionIndex::FileContainingExtension(const std::string& type, int number,
                                                      std::vector<std::string>* out) const {
  // Extension numbers have meaning only within the message type they extend, so the type is
  // resolved first.
  const Descriptor* message = pool()->FindMessageTypeByName(type);
  if (message == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "type not found: " + type);
  const FieldDescriptor* extension = pool()->FindExtensionByNumber(message, number);
  if (extension == nullptr) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "extension not found: " + type + " " + std::to_string(number));
  }
  // Uses the file that declares the extension, which need not be the one that defines the message
  // type.
  AppendFileWithImports(extension->file(), out);
  return grpc::Status::OK;
}

grpc::Status ReflectionIndex::ExtensionNumbers(const std::string& type, std::string* baseTypeName,
                                               std::vector<int>* numbers) const {
  const Descriptor* message = pool()->FindMessageTypeByName(type);
  if (message == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "type not found: " + type);
  std::vector<const FieldDescriptor*> extensions;
  pool()->FindAllExtensions(message, &extensions);
  for (const FieldDescriptor* extension : extensions) numbers->push_back(extension->number());
  // FindAllExtensions promises no order. The sort covers the whole vector, including numbers the
  // caller had already put there.
  std::sort(numbers->begin(), numbers->end());
  *baseTypeName = message->full_name();
  return grpc::Status::OK;
}

}  // namespace cbp
