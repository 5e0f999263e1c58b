/*
 * Drives the forwarder that carries a program's standard output and standard error to a stream,
 * using pipes in place of the real descriptors. Each test writes into a pipe and pulls chunks out
 * with ForwardOne, whose callbacks play the stream: one says whether it is cancelled, the other
 * whether the send worked. Between them the tests cover back pressure, order, retry after a failed
 * send, end of input, and the discard mode. The log goes to a pipe of its own so that tests can
 * read it.
 */
#include "plugin/framework/transport/stdio_forwarder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace cbp {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  UniqueFd read, write;
};

void WriteAll(int fd, const std::string& data) {
  // On a blocking pipe, write returns only once everything has gone in, so data larger than the
  // pipe waits for a reader.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

struct Received {
  StdioChannel channel;
  std::string data;
};

// Runs one forwarder over two fresh pipes; the log goes to a third pipe.
class StdioForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writing ends move into the fixture, which then holds the only copies: resetting one of
    // them gives its reader end of file.
    outWrite_ = std::move(out_.write);
    errWrite_ = std::move(err_.write);
    forwarder_ = std::make_unique<StdioForwarder>(std::move(out_.read), std::move(err_.read),
                                                  TransportLogger(log_.write.Get()));
    forwarder_->Start();
  }
  void TearDown() override {
    // The forwarder ends before the pipes do, because its logger was given only the raw descriptor
    // of log_.
    forwarder_->Stop();
    forwarder_.reset();
  }

  // The next chunk, or nullopt when none comes within `wait`.
  std::optional<Received> Next(std::chrono::milliseconds wait = 5s) {
    // The deadline is enforced through the cancel callback: once it has passed, ForwardOne reports
    // something other than kSent and the caller gets nullopt.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<Received> got;
    const auto outcome = forwarder_->ForwardOne(
        [&] { return std::chrono::steady_clock::now() > deadline; },
        [&](StdioChannel channel, const std::string& data) {
          got = Received{channel, data};
          return true;
        },
        10ms);
    if (outcome != StdioForwarder::Outcome::kSent) return std::nullopt;
    return got;
  }

  // The transport log written so far (non-blocking read).
  std::string LogText() {
    ::fcntl(log_.read.Get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(log_.read.Get(), buf, sizeof buf)) > 0) log_text_.append(buf, static_cast<std::size_t>(n));
    // Bytes read from the pipe are gone from it, so the text is collected in a member and each
    // call returns the log from its beginning.
    return log_text_;
  }

  Pipe out_, err_, log_;
  UniqueFd outWrite_, errWrite_;
  std::unique_ptr<StdioForwarder> forwarder_;
  std::string log_text_;
};

TEST_F(StdioForwarderTest, WithoutAStreamOnlyOneChunkIsHeldAndWritersWait) {
  int capacity = ::fcntl(outWrite_.Get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ::fcntl(outWrite_.Get(), F_SETFL, O_NONBLOCK);
  std::string written;
  int idleRounds = 0;
  // The pipe counts as full only after five failed writes in a row, about 100 ms without room. A
  // write that succeeds resets the count, since the forwarder may still be emptying the pipe.
  for (std::size_t i = 0; idleRounds < 5; ++i) {
    const std::string piece(1, static_cast<char>('a' + i % 26));
    const std::string block = std::string(997, piece[0]);  // odd size: chunks straddle blocks
    const ssize_t n = ::write(outWrite_.Get(), block.data(), block.size());
    if (n > 0) {
      // Only what the pipe accepted is recorded, which makes this the exact text to expect later,
      // even though i moves on after a failed write too.
      written.append(block, 0, static_cast<std::size_t>(n));
      idleRounds = 0;
    } else {
      ++idleRounds;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The pipe is full (the kernel packs partly read pages less tightly, so
  // allow some slack); the loop took at most one read buffer out of it.
  EXPECT_GE(written.size(), static_cast<std::size_t>(capacity) - kStdioReadBuffer);
  EXPECT_LE(written.size(), static_cast<std::size_t>(capacity) + kStdioReadBuffer);

  // A stream then gets everything, the held chunk first and all in order,
  // in chunks of at most 1024 bytes.
  std::string received;
  while (received.size() < written.size()) {
    auto chunk = Next(2s);
    ASSERT_TRUE(chunk) << "after " << received.size() << " of " << written.size();
    EXPECT_EQ(chunk->channel, StdioChannel::kStdout);
    EXPECT_GT(chunk->data.size(), 0u);
    EXPECT_LE(chunk->data.size(), kStdioChunk);
    received += chunk->data;
  }
  EXPECT_EQ(received, written);
}

TEST_F(StdioForwarderTest, ChunksCarryTheirChannel) {
  WriteAll(outWrite_.Get(), "to stdout");
  WriteAll(errWrite_.Get(), "to stderr");
  // The two pipes have no order between them, so the chunks are sorted by channel and not compared
  // by arrival.
  std::map<StdioChannel, std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto chunk = Next();
    ASSERT_TRUE(chunk);
    got[chunk->channel] += chunk->data;
  }
  EXPECT_EQ(got[StdioChannel::kStdout], "to stdout");
  EXPECT_EQ(got[StdioChannel::kStderr], "to stderr");
}

TEST_F(StdioForwarderTest, AFailedSendOffersTheSameChunkAgain) {
  WriteAll(outWrite_.Get(), "one");
  std::string tried;
  auto outcome = forwarder_->ForwardOne([] { return false; },
                                        [&](StdioChannel, const std::string& data) {
                                          tried = data;
                                          return false;
                                        });
  EXPECT_EQ(outcome, StdioForwarder::Outcome::kSendFailed);
  EXPECT_EQ(tried, "one");
  // Written while "one" is still held. If the failed chunk were dropped, or new data were read
  // first, the next chunk would not be "one".
  WriteAll(outWrite_.Get(), "two");
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, "one");
  auto next = Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, "two");
}

TEST_F(StdioForwarderTest, CancelledStreamTakesNothing) {
  WriteAll(outWrite_.Get(), "kept");
  // The cancel callback is true from the start, so the send callback must not be used up on
  // "kept", which the next stream still gets.
  auto outcome = forwarder_->ForwardOne([] { return true; },
                                        [](StdioChannel, const std::string&) { return true; });
  EXPECT_EQ(outcome, StdioForwarder::Outcome::kCancelled);
  auto chunk = Next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "kept");
}

TEST_F(StdioForwarderTest, EndOfOnePipeEndsOnlyItsLoop) {
  outWrite_.Reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (LogText().find("stdio EOF") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(LogText().find(R"("@level":"debug","@message":"stdio EOF, exiting copy loop")"),
            std::string::npos)
      << LogText();
  // The standard error pipe must still be served after the other one has reported its end.
  WriteAll(errWrite_.Get(), "still here");
  auto chunk = Next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->channel, StdioChannel::kStderr);
  EXPECT_EQ(chunk->data, "still here");
}

TEST_F(StdioForwarderTest, AfterDiscardWritersNeverWaitAndStopEndsTheLoops) {
  forwarder_->Discard();
  // 1 MiB is far more than the 64 KiB a Linux pipe holds by default, so the write can finish only
  // if somebody keeps reading.
  const std::string big(1 << 20, 'z');
  std::thread writer([&] { WriteAll(outWrite_.Get(), big); });
  writer.join();  // would hang if the pipe were not drained
  EXPECT_EQ(forwarder_->ForwardOne([] { return false; },
                                   [](StdioChannel, const std::string&) { return true; }),
            StdioForwarder::Outcome::kStopped);
  // TearDown calls Stop once more, so a second call must be harmless.
  forwarder_->Stop();  // the writing ends are still open: must not wait for them
}

}  // namespace
}  // namespace cbp
