#include "test_host/status_details.h"

namespace cbp::testhost {

Result<google::rpc::Status> DecodeStatusDetails(const grpc::Status& status) {
  google::rpc::Status details;
  const std::string& bytes = status.error_details();
  if (!bytes.empty() && !details.ParseFromString(bytes)) {
    return Fail(Errorf("status details of %d bytes do not decode as google.rpc.Status",
                       static_cast<long long>(bytes.size())));
  }
  return details;
}

Result<std::vector<generated::Stack>> StackDetails(const grpc::Status& status) {
  auto details = DecodeStatusDetails(status);
  if (!details) return Fail(details.error());
  std::vector<generated::Stack> stacks;
  for (int i = 0; i < details->details_size(); ++i) {
    const google::protobuf::Any& any = details->details(i);
    if (any.type_url() != kStackTypeUrl) continue;
    generated::Stack stack;
    if (!stack.ParseFromString(any.value())) {
      return Fail(Errorf("status detail %d (%s) does not decode", i, kStackTypeUrl));
    }
    stacks.push_back(std::move(stack));
  }
  return stacks;
}

}  // namespace cbp::testhost
