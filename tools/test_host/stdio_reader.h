// Reads the plugin's plugin.GRPCStdio/StreamStdio stream in the background
// and keeps what arrives on each channel.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace cbp::testhost {

class StdioReader {
 public:
  // Opens the stream on `channel` and starts reading.
  explicit StdioReader(std::shared_ptr<grpc::Channel> channel);

  // Cancels the stream and waits for the reading thread.
  ~StdioReader();

  StdioReader(const StdioReader&) = delete;
  StdioReader& operator=(const StdioReader&) = delete;

  // Everything received so far on `channel` (1 STDOUT, 2 STDERR; chunks
  // with any other channel value are kept under 0).
  std::string Text(int channel) const;

  // Waits until the text of `channel` contains `needle`, at most `timeoutMs`.
  bool WaitFor(int channel, std::string_view needle, int timeoutMs) const;

  // Whether the stream has ended, and with which status.
  bool Ended(grpc::Status* status = nullptr) const;

 private:
  void Run();

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string texts_[3];
  bool ended_ = false;
  grpc::Status status_;
  std::thread thread_;
};

}  // namespace cbp::testhost
