// How an answer's framing decides whether its connection carries the next
// request, read from memory. (The framings themselves, and their failures,
// are tested over a socket in http_client_test.cpp.)
#include "kube/http_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_answer_source.h"

namespace cbp::kube {
namespace {

TEST(HttpAnswerTest, FramingDecidesWhetherTheConnectionIsKept) {
  struct Case {
    const char* name;
    std::string answer;
    bool keepAlive;
    std::string body;
  } cases[] = {
      {"1.1 with a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokNEXT", true, "ok"},
      {"1.1 asking to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, "ok"},
      {"1.0 with a length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok"},
      {"1.0 asking to keep", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", true, "ok"},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, "until the end"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nNEXT", true, "ok"},
      {"chunked and a length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, "ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\nNEXT", true, ""},
      // A coding named for a body that cannot come is not inflated.
      {"no content, gzip named", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\nNEXT", true, ""},
      {"not modified, gzip named", "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n\r\nNEXT", true, ""},
  };
  for (const auto& c : cases) {
    MemoryAnswerSource source(c.answer);
    HttpResponse response;
    std::string scratch;
    const auto framing = ReadAnswer(source, /*acceptGzip=*/true, response, scratch);
    ASSERT_TRUE(framing) << c.name << ": " << framing.error().Text();
    EXPECT_EQ(framing->keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(response.Body, c.body) << c.name;
    if (c.keepAlive) {
      // What follows a kept answer is the next one's, unread.
      EXPECT_EQ(source.Left(), c.answer.ends_with("NEXT") ? 4u : 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace cbp::kube
