// The server's record of the requests it answered, which lets a benchmark
// send a client's exact requests again.
#include <gtest/gtest.h>

#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/tests/test_client.h"
#include "support/build_paths.h"

namespace cbp::fake {
namespace {

// Four requests are sent but only the two made between switching on and off may appear in the
// record.
TEST(RequestRecordTest, RecordsExactTargetsHeadersAndStatusesOnlyWhileOn) {
  auto options = FakeApiServer::LoadConfig(cbp::paths::Source("tools/fake_apiserver/testdata/config.yaml"));
  ASSERT_TRUE(options) << options.error().Text();
  auto server = FakeApiServer::Start(std::move(*options));
  ASSERT_TRUE(server) << server.error().Text();
  // Sends the same two headers each time, so the recorded values can be compared with fixed
  // strings.
  auto get = [&](const std::string& target) {
    return testing::Request(**server, target,
                            {{"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io"},
                             {"Accept-Encoding", "gzip"}});
  };
  // The escaped %3D must come back as it was sent; a decoded target would not repeat the client's
  // exact request.
  const std::string list =
      "/apis/example.test/v1/namespaces/ns1/widgets?limit=2&labelSelector=tier%3Dfront";

  get("/api");  // before recording
  (*server)->RecordRequests(true);
  EXPECT_EQ(get(list).status, 200);
  // Failed requests are recorded like successful ones.
  EXPECT_EQ(get("/apis/example.test/v1/namespaces/ns1/widgets/nope").status, 404);
  (*server)->RecordRequests(false);
  get("/apis");  // after

  // Switching off ends the recording but keeps what was recorded, so it can be read afterwards.
  const auto recorded = (*server)->RecordedRequests();
  // Fatal, because the entries are indexed below.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].target, list);
  EXPECT_EQ(recorded[0].accept, "application/json;as=Table;v=v1;g=meta.k8s.io");
  EXPECT_EQ(recorded[0].acceptEncoding, "gzip");
  EXPECT_EQ(recorded[0].status, 200);
  EXPECT_EQ(recorded[1].target, "/apis/example.test/v1/namespaces/ns1/widgets/nope");
  EXPECT_EQ(recorded[1].status, 404);

  // Starting again drops the old record.
  (*server)->RecordRequests(true);
  get("/version");
  (*server)->RecordRequests(false);
  // Only /version is left; the two earlier entries are gone, not added to.
  ASSERT_EQ((*server)->RecordedRequests().size(), 1u);
  EXPECT_EQ((*server)->RecordedRequests()[0].target, "/version");
}

}  // namespace
}  // namespace cbp::fake
