// A server session driven by a peer that writes and reads raw frames: what
// exactly goes over the wire for pings, windows, FIN, RST, the backlog, the
// keep-alive, write timeouts and broken frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "mux_test_util.h"
#include "plugin/framework/mux/session.h"

namespace cbp::mux {
namespace {

using namespace testing;

// The window a stream starts with in each direction: the session refuses a byte more from the
// peer, and stops sending after this many until it gets a grant.
constexpr uint32_t kWindow = 262144;

FrameHeader Header(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  return FrameHeader{kProtocolVersion, type, flags, id, length};
}

// A server session on one end of a socket pair, a raw peer on the other.
struct RawHarness {
  explicit RawHarness(Config config = QuickConfig(), int sessionSendBuffer = 0) {
    int fds[2];
    // Aborts because gtest's ASSERT macros return from the enclosing function and cannot be used
    // in a constructor.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Set before the session starts, so that a small buffer limits its output from the first frame
    // and a peer that does not read soon blocks it.
    if (sessionSendBuffer > 0) {
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sessionSendBuffer, sizeof sessionSendBuffer);
    }
    peer = std::make_unique<RawPeer>(fds[1]);
    auto started = Session::Start(fds[0], Role::kServer, config, log.Func());
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      std::abort();
    }
    // From here the session works on `fds[0]`, while the peer owns `fds[1]` and closes it in its
    // destructor.
    session = *started;
  }
  ~RawHarness() { session->Close(); }

  // The peer opens stream `id`; the session accepts it and sends its ACK.
  UniqueFd OpenAccepted(uint32_t id) {
    // `id` must be odd, since even ids belong to the server session. The ACK has to be the next
    // frame the peer reads, so earlier frames must be consumed first. The checks are EXPECTs
    // because ASSERT needs a function that returns void.
    EXPECT_TRUE(peer->Control(kTypeWindowUpdate, kFlagSyn, id, 0));
    auto fd = session->AcceptFor(5s);
    EXPECT_TRUE(fd.has_value()) << fd.error().Text();
    auto ack = peer->Next();
    EXPECT_TRUE(ack.has_value());
    if (ack) {
      EXPECT_EQ(ack->header, Header(kTypeWindowUpdate, kFlagAck, id, 0));
    }
    return UniqueFd(fd.value_or(-1));
  }

  // Declared first and so destroyed last: the session's log hook points into this recorder.
  LogRecorder log;
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<Session> session;
};

TEST(RawPeerTest, SynPingIsAnsweredWithAckAndTheSameOpaque) {
  RawHarness h;
  // The opaque travels in the length field, so the large values also show that a ping's length is
  // not taken for a payload size.
  for (uint32_t opaque : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    ASSERT_TRUE(h.peer->Control(kTypePing, kFlagSyn, 0, opaque));
    auto answer = h.peer->Next();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header, Header(kTypePing, kFlagAck, 0, opaque));
  }
}

TEST(RawPeerTest, SessionPingIsMatchedByItsOpaque) {
  RawHarness h;
  // Ping blocks until it is answered, so the peer's side has to run on another thread.
  std::thread answerer([&] {
    auto ping = h.peer->Next();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->header.type, kTypePing);
    EXPECT_EQ(ping->header.flags, kFlagSyn);
    // A stray answer first: it must not count.
    h.peer->Control(kTypePing, kFlagAck, 0, ping->header.length + 100);
    // If the stray answer had counted, Ping would return well before this delay is over, and the
    // 50 ms lower bound below would fail.
    std::this_thread::sleep_for(50ms);
    h.peer->Control(kTypePing, kFlagAck, 0, ping->header.length);
  });
  auto rtt = h.session->Ping();
  answerer.join();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().Text();
  EXPECT_GE(*rtt, std::chrono::microseconds(50ms));
}

TEST(RawPeerTest, LostKeepAliveAnswerEndsTheSession) {
  Config config = QuickConfig();
  config.enableKeepAlive = true;
  config.keepAliveInterval = 30ms;
  config.pingTimeout = 500ms;  // room for the ping to be written on a busy machine
  RawHarness h(config);
  auto ping = h.peer->Next();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->header.type, kTypePing);
  EXPECT_EQ(ping->header.flags, kFlagSyn);
  EXPECT_EQ(ping->header.streamId, 0u);
  // No answer.
  EXPECT_EQ(h.session->Wait().Text(), "keepalive timeout");
  // Skips any frames still buffered from before the close, such as further pings.
  EXPECT_TRUE(h.peer->SeesEnd());
  EXPECT_TRUE(h.log.Has("error: session failed"));
}

TEST(RawPeerTest, AnsweredKeepAlivesKeepTheSessionAlive) {
  Config config = QuickConfig();
  config.enableKeepAlive = true;
  config.keepAliveInterval = 20ms;
  RawHarness h(config);
  for (int i = 0; i < 10; ++i) {
    auto ping = h.peer->Next();
    ASSERT_TRUE(ping.has_value());
    ASSERT_EQ(ping->header.type, kTypePing);
    // Sends back the opaque it received, as that is what matches an answer to its ping.
    ASSERT_TRUE(h.peer->Control(kTypePing, kFlagAck, 0, ping->header.length));
  }
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(RawPeerTest, BrokenFramesEndTheSessionWithProtocolError) {
  const std::string fullWindow(kWindow, 'w');
  // The last frame of each case is the one that breaks a rule. In "window overrun" the 262144
  // bytes use up the window exactly, so a single further byte is too much. "frame beyond any
  // window" announces 262145 bytes but sends none, so the session has to refuse it on the header
  // alone.
  const struct {
    const char* name;
    std::vector<std::pair<FrameHeader, std::string>> frames;
    const char* error;
  } cases[] = {
      {"bad version", {{{1, kTypeData, 0, 1, 0}, ""}}, "invalid protocol version 1"},
      {"type 4", {{{0, 4, 0, 0, 0}, ""}}, "invalid message type 4"},
      {"type 255", {{{0, 255, kFlagSyn, 1, 0}, ""}}, "invalid message type 255"},
      {"stream 0", {{Header(kTypeWindowUpdate, kFlagSyn, 0, 0), ""}}, "stream frame of type 1 on stream 0"},
      {"our parity",
       {{Header(kTypeWindowUpdate, kFlagSyn, 2, 0), ""}},
       "remote end opened stream 2, an id of this end"},
      {"opened twice",
       {{Header(kTypeWindowUpdate, kFlagSyn, 1, 0), ""}, {Header(kTypeData, kFlagSyn, 1, 0), ""}},
       "stream 1 opened twice"},
      {"frame beyond any window",
       {{Header(kTypeData, kFlagSyn, 1, kWindow + 1), ""}},
       "data frame of 262145 bytes on stream 1 is larger than the receive window"},
      {"window overrun",
       {{Header(kTypeWindowUpdate, kFlagSyn, 1, 0), ""},
        {Header(kTypeData, 0, 1, kWindow), fullWindow},
        {Header(kTypeData, 0, 1, 1), "x"}},
       "stream 1 exceeded its receive window"},
      {"data after FIN",
       {{Header(kTypeData, kFlagSyn | kFlagFin, 1, 1), "a"}, {Header(kTypeData, 0, 1, 1), "b"}},
       "data on stream 1 after its FIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its session, so each needs a new one.
    RawHarness h;
    for (const auto& [header, payload] : c.frames) ASSERT_TRUE(h.peer->Send(header, payload));
    EXPECT_EQ(h.session->Wait().Text(), c.error);
    // No stream is accepted here, so no ACK comes ahead of the go-away.
    auto goAway = h.peer->Next();
    ASSERT_TRUE(goAway.has_value());
    EXPECT_EQ(goAway->header, Header(kTypeGoAway, 0, 0, kGoAwayProtocolError));
    EXPECT_TRUE(h.peer->SeesEnd());
    EXPECT_TRUE(h.log.Has("error: session failed"));
  }
}

TEST(RawPeerTest, WindowUpdatesComeAtHalfWindowAndBytesArriveIntact) {
  RawHarness h;
  UniqueFd s = h.OpenAccepted(1);
  // 4 MiB is 16 windows, so the transfer can only finish if at least 15 windows' worth is granted
  // along the way.
  constexpr std::size_t kSize = 4 << 20;
  const std::string data = Pattern(kSize, 42);
  std::string received;
  // Reads while the loop below sends, because grants depend on the bytes being delivered; without
  // a reader the loop would wait for an update in vain.
  std::thread reader([&] { received = ReadN(s.Get(), kSize, 20s); });
  uint64_t window = kWindow;
  std::size_t sent = 0;
  uint64_t granted = 0;
  while (sent < kSize) {
    while (window > 0 && sent < kSize) {
      // The first window goes out as four frames of 65536 bytes; later frames are cut to whatever
      // credit is left.
      const std::size_t n = std::min<std::size_t>({window, 65536, kSize - sent});
      ASSERT_TRUE(h.peer->Data(1, std::string_view(data).substr(sent, n)));
      sent += n;
      window -= n;
    }
    // The last bytes may stay below half a window and bring no update, so waiting for one here
    // could time out.
    if (sent == kSize) break;
    auto update = h.peer->Next();
    ASSERT_TRUE(update.has_value());
    ASSERT_EQ(update->header.type, kTypeWindowUpdate);
    EXPECT_EQ(update->header.streamId, 1u);
    EXPECT_EQ(update->header.flags, 0);
    // Granted once half the window has been delivered, never more than it.
    EXPECT_GE(update->header.length, kWindow / 2);
    EXPECT_LE(update->header.length, kWindow);
    window += update->header.length;
    granted += update->header.length;
  }
  reader.join();
  // All bytes beyond the initial window needed credit: 4194304 - 262144 = 3932160.
  EXPECT_GE(granted, kSize - kWindow);
  EXPECT_EQ(received.size(), kSize);
  EXPECT_TRUE(received == data);
  EXPECT_FALSE(h.session->IsClosed());
}

// Reads data frames of stream `id` until `n` bytes have come.
std::string CollectData(RawPeer& peer, uint32_t id, std::size_t n) {
  std::string out;
  // Whole frames are appended, so the result can exceed `n` if the session sends too much, and
  // falls short on a timeout or the end. Callers compare the size to catch both.
  while (out.size() < n) {
    auto f = peer.Next();
    if (!f) break;
    EXPECT_EQ(f->header.type, kTypeData);
    EXPECT_EQ(f->header.streamId, id);
    out += f->payload;
  }
  return out;
}

TEST(RawPeerTest, SendingStopsWhileThePeerWindowIsExhausted) {
  RawHarness h;
  UniqueFd s = h.OpenAccepted(1);
  // Four windows, so the writer cannot finish on the initial credit.
  constexpr std::size_t kSize = 1 << 20;
  const std::string data = Pattern(kSize, 7);
  // On its own thread because WriteAll blocks once the window and the socket buffers are full.
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(s.Get(), data));
    ::shutdown(s.Get(), SHUT_WR);
  });
  std::string got = CollectData(*h.peer, 1, kWindow);
  EXPECT_EQ(got.size(), kWindow);
  EXPECT_TRUE(h.peer->Quiet(200ms));  // nothing beyond the window

  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, 0, 1, 1000));
  const std::string more = CollectData(*h.peer, 1, 1000);
  EXPECT_EQ(more.size(), 1000u);
  EXPECT_TRUE(h.peer->Quiet(100ms));
  got += more;

  // More than the 785432 bytes still missing (1048576 - 262144 - 1000), so the window no longer
  // holds back the rest.
  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, 0, 1, kSize));
  got += CollectData(*h.peer, 1, kSize - got.size());
  // The writer shut its end down after the last byte, so the FIN has to come behind all the data,
  // as an empty window update.
  auto fin = h.peer->Next();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->header, Header(kTypeWindowUpdate, kFlagFin, 1, 0));
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST(RawPeerTest, PeerFinShowsAsEndOfDataAndTheStreamClosesAfterOurs) {
  RawHarness h;
  UniqueFd s = h.OpenAccepted(1);
  // The FIN rides on the frame that carries the data, so the bytes must reach the user before the
  // end of data does.
  ASSERT_TRUE(h.peer->Data(1, "last words", kFlagFin));
  EXPECT_EQ(ReadToEnd(s.Get()), "last words");
  ASSERT_TRUE(WriteAll(s.Get(), "answer"));
  // The ten bytes delivered are far below half a window, so no window update comes before the
  // answer.
  auto data = h.peer->Next();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->header.type, kTypeData);
  EXPECT_EQ(data->payload, "answer");
  // Everything was read above; closing with unread bytes would reset the stream instead of sending
  // a FIN.
  s.Reset();
  auto fin = h.peer->Next();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->header, Header(kTypeWindowUpdate, kFlagFin, 1, 0));
  EXPECT_TRUE(h.peer->Quiet(100ms));  // closed both ways: no RST
  EXPECT_TRUE(h.log.Has("debug: stream closed"));
}

TEST(RawPeerTest, PeerResetClosesTheStream) {
  RawHarness h;
  UniqueFd s = h.OpenAccepted(1);
  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, kFlagRst, 1, 0));
  // Waits until the session has handled the reset, so the send below meets a closed stream.
  EXPECT_TRUE(SeesEof(s.Get()));
  EXPECT_LT(::send(s.Get(), "x", 1, MSG_NOSIGNAL), 0);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(h.peer->Quiet(100ms));  // no RST back
  EXPECT_TRUE(h.log.Has("debug: stream reset by remote end"));
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(RawPeerTest, UserCloseSendsFinAndLateDataIsAnsweredWithReset) {
  RawHarness h;
  UniqueFd s = h.OpenAccepted(1);
  // Nothing is unread, so the close shows as a FIN. The peer has not finished its own direction
  // and may still send, which the session answers with RST as there is no reader left.
  s.Reset();
  auto fin = h.peer->Next();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->header, Header(kTypeWindowUpdate, kFlagFin, 1, 0));
  ASSERT_TRUE(h.peer->Data(1, "nobody reads this"));
  auto rst = h.peer->Next();
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->header, Header(kTypeWindowUpdate, kFlagRst, 1, 0));
}

TEST(RawPeerTest, StreamsBeyondTheAcceptBacklogAreReset) {
  Config config = QuickConfig();
  config.acceptBacklog = 2;
  RawHarness h(config);
  // Streams 1 and 3 fill the backlog of two, and 5 is the one turned away. Streams are
  // acknowledged on accept, so the RST is the first frame the peer sees.
  for (uint32_t id : {1u, 3u, 5u}) ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, kFlagSyn, id, 0));
  auto rst = h.peer->Next();
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->header, Header(kTypeWindowUpdate, kFlagRst, 5, 0));
  // Data sent before the accept has to be kept for the stream, and the reads below also show that
  // streams are accepted in the order they were opened.
  ASSERT_TRUE(h.peer->Data(1, "one"));
  ASSERT_TRUE(h.peer->Data(3, "three"));
  auto first = h.session->AcceptFor(5s);
  auto second = h.session->AcceptFor(5s);
  ASSERT_TRUE(first.has_value() && second.has_value());
  UniqueFd a(*first), b(*second);
  EXPECT_EQ(ReadN(a.Get(), 3), "one");
  EXPECT_EQ(ReadN(b.Get(), 5), "three");
  // Room again in the backlog.
  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, kFlagSyn, 7, 0));
  auto third = h.session->AcceptFor(5s);
  ASSERT_TRUE(third.has_value());
  ::close(*third);
}

TEST(RawPeerTest, OpenThatIsNotAcknowledgedTimesOutAndResets) {
  Config config = QuickConfig();
  config.openTimeout = 100ms;
  RawHarness h(config);
  // The peer stays idle during the call; the SYN and the RST wait in the socket buffer and are
  // read afterwards, in order. A server session's first own stream is 2.
  auto opened = h.session->Open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), "timed out waiting for stream 2 to be accepted");
  auto syn = h.peer->Next();
  ASSERT_TRUE(syn.has_value());
  EXPECT_EQ(syn->header, Header(kTypeWindowUpdate, kFlagSyn, 2, 0));
  auto rst = h.peer->Next();
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->header, Header(kTypeWindowUpdate, kFlagRst, 2, 0));
}

TEST(RawPeerTest, OpenIsRefusedOrAcknowledgedByThePeer) {
  RawHarness h;
  // Open blocks until the peer responds, so the refusal has to come from another thread.
  std::thread refuser([&] {
    auto s = h.peer->Next();
    ASSERT_TRUE(s.has_value());
    h.peer->Control(kTypeWindowUpdate, kFlagRst, s->header.streamId, 0);
  });
  auto opened = h.session->Open();
  refuser.join();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), "stream 2 was reset by remote end");

  // Acknowledged: the stream carries bytes.
  std::thread acker([&] {
    auto s = h.peer->Next();
    ASSERT_TRUE(s.has_value());
    // The refused stream used up id 2, and ids are not reused, so the next one is 4.
    EXPECT_EQ(s->header.streamId, 4u);
    h.peer->Control(kTypeWindowUpdate, kFlagAck, 4, 0);
    // Sent right behind the ACK, so it may arrive before Open has returned; the bytes must not be
    // lost.
    h.peer->Data(4, "welcome");
  });
  opened = h.session->Open();
  acker.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  UniqueFd s(*opened);
  EXPECT_EQ(ReadN(s.Get(), 7), "welcome");
}

// A peer's go-away refuses the streams this end would open; the session
// goes on serving the connection, streams the peer opens included, until
// the peer closes it.
TEST(RawPeerTest, PeerGoAwayRefusesOurStreamsButKeepsServing) {
  RawHarness h;
  UniqueFd s = h.OpenAccepted(1);
  ASSERT_TRUE(h.peer->Control(kTypeGoAway, 0, 0, kGoAwayNormal));
  ASSERT_TRUE(h.peer->Data(1, "bye", kFlagFin));
  // Frames are handled in order, so once this data has arrived the go-away sent before it is known
  // to the session, and Open must refuse.
  EXPECT_EQ(ReadToEnd(s.Get()), "bye");
  auto refused = h.session->Open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "remote end is not accepting connections");
  s.Reset();
  // The next frame is the FIN, which shows that the refused Open sent no SYN.
  auto fin = h.peer->Next();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->header, Header(kTypeWindowUpdate, kFlagFin, 1, 0));
  // Every stream is done, and the connection still serves.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(h.session->IsClosed());
  UniqueFd again = h.OpenAccepted(3);
  ASSERT_TRUE(h.peer->Data(3, "more", kFlagFin));
  EXPECT_EQ(ReadToEnd(again.Get()), "more");
  ::shutdown(h.peer->fd(), SHUT_RDWR);
  // Shutting the socket down ends the connection while the peer keeps its descriptor, which its
  // destructor closes.
  EXPECT_EQ(h.session->Wait().Text(), "connection closed by remote end");
}

TEST(RawPeerTest, StreamsBeyondTheLimitAreReset) {
  Config config = QuickConfig();
  config.maxStreams = 2;
  RawHarness h(config);
  // Both descriptors stay in scope to the end, so the two streams still count against the limit
  // when the third SYN arrives.
  UniqueFd first = h.OpenAccepted(1);
  UniqueFd second = h.OpenAccepted(3);
  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, kFlagSyn, 5, 0));
  auto reset = h.peer->Next();
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->header, Header(kTypeWindowUpdate, kFlagRst, 5, 0));
  EXPECT_TRUE(h.log.Has("debug: too many open streams, resetting stream"));
  EXPECT_FALSE(h.session->IsClosed());
}

// A peer that sends pings and never reads the answers ends the session
// instead of growing its queue without end.
TEST(RawPeerTest, ControlFramesThePeerDoesNotReadAreBounded) {
  Config config = QuickConfig();
  config.maxQueuedControlFrames = 64;
  // With a small send buffer the unread answers soon block the session's writes, and further ones
  // pile up in its queue until the limit of 64 is passed.
  RawHarness h(config, /*sessionSendBuffer=*/4096);
  bool ended = false;
  for (int k = 0; k < 200000 && !ended; ++k) {
    // The end shows either as a failed write on the closed socket or as a closed session,
    // whichever is noticed first; the count only bounds the loop.
    ended = !h.peer->Control(kTypePing, kFlagSyn, 0, static_cast<uint32_t>(k)) || h.session->IsClosed();
  }
  EXPECT_EQ(h.session->Wait().Text(),
            "more than 64 control frames wait to be sent: the remote end does not read");
}

TEST(RawPeerTest, GoAwayWithAnErrorEndsTheSessionAtOnce) {
  RawHarness h;
  UniqueFd s = h.OpenAccepted(1);
  // Unlike a normal go-away, which leaves open streams running, an error code closes the session
  // together with its streams.
  ASSERT_TRUE(h.peer->Control(kTypeGoAway, 0, 0, kGoAwayInternalError));
  EXPECT_EQ(h.session->Wait().Text(), "remote end went away: internal error");
  EXPECT_TRUE(SeesEof(s.Get()));
}

TEST(RawPeerTest, LocalGoAwayRefusesStreamsOpenedLater) {
  RawHarness h;
  h.session->GoAway();
  // Reading the go-away before sending the SYN makes sure that the stream is opened after the
  // refusal took effect.
  auto goAway = h.peer->Next();
  ASSERT_TRUE(goAway.has_value());
  EXPECT_EQ(goAway->header, Header(kTypeGoAway, 0, 0, kGoAwayNormal));
  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, kFlagSyn, 1, 0));
  auto rst = h.peer->Next();
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->header, Header(kTypeWindowUpdate, kFlagRst, 1, 0));
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(RawPeerTest, FramesForUnknownStreamsAreIgnored) {
  RawHarness h;
  // Stream 9 was never opened. Data for a stream the session itself has closed is answered with
  // RST, but here it stays silent.
  ASSERT_TRUE(h.peer->Data(9, "late data"));
  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, 0, 9, 100));
  ASSERT_TRUE(h.peer->Control(kTypeWindowUpdate, kFlagRst, 11, 0));
  // Serves as a marker: frames are handled in order, so a reply to one of the three above would be
  // read before this answer.
  ASSERT_TRUE(h.peer->Control(kTypePing, kFlagSyn, 0, 5));
  auto answer = h.peer->Next();  // nothing came before the ping's answer
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header, Header(kTypePing, kFlagAck, 0, 5));
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(RawPeerTest, WriteThatCannotCompleteEndsTheSession) {
  Config config = QuickConfig();
  config.writeTimeout = 100ms;
  RawHarness h(config, 4096);  // a small send buffer, and the peer reads nothing
  UniqueFd s = h.OpenAccepted(1);
  // The data fits the peer's initial window, so flow control does not hold it back and the stall
  // comes from the full socket, which is what the write timeout covers.
  std::thread writer([&] {
    // Fails once the session gives up and closes the stream.
    WriteAll(s.Get(), Pattern(kWindow, 3));
  });
  EXPECT_EQ(h.session->Wait().Text(), "connection write timed out");
  writer.join();
  EXPECT_TRUE(h.log.Has("error: session failed"));
}

}  // namespace
}  // namespace cbp::mux
