#include "test_host/stdio_reader.h"

#include <google/protobuf/empty.pb.h>

#include <chrono>

#include "plugin/grpc_plugin.grpc.pb.h"

namespace cbp::testhost {

StdioReader::StdioReader(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {
  thread_ = std::thread([this] { Run(); });
}

StdioReader::~StdioReader() {
  context_.TryCancel();
  if (thread_.joinable()) thread_.join();
}

void StdioReader::Run() {
  auto stub = plugin::GRPCStdio::NewStub(channel_);
  auto stream = stub->StreamStdio(&context_, google::protobuf::Empty());
  plugin::StdioData data;
  while (stream->Read(&data)) {
    int channel = data.channel();
    if (channel < 0 || channel > 2) channel = 0;
    std::lock_guard lock(mu_);
    texts_[channel] += data.data();
    changed_.notify_all();
  }
  grpc::Status status = stream->Finish();
  std::lock_guard lock(mu_);
  ended_ = true;
  status_ = status;
  changed_.notify_all();
}

std::string StdioReader::Text(int channel) const {
  if (channel < 0 || channel > 2) return {};
  std::lock_guard lock(mu_);
  return texts_[channel];
}

bool StdioReader::WaitFor(int channel, std::string_view needle, int timeoutMs) const {
  if (channel < 0 || channel > 2) return false;
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return texts_[channel].find(needle) != std::string::npos; });
}

bool StdioReader::Ended(grpc::Status* status) const {
  std::lock_guard lock(mu_);
  if (status != nullptr) *status = status_;
  return ended_;
}

}  // namespace cbp::testhost
