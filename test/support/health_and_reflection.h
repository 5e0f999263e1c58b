// Test helper: the health and reflection answers every plugin server gives,
// checked through a host's client of it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host/plugin_client.h"

namespace cbp::testing {

// Health: the server as a whole ("") and "plugin" are SERVING, any other
// name is NOT_FOUND "unknown service". Reflection, both versions: the list
// of services holds each of `listed`.
inline void ExpectHealthAndReflection(testhost::PluginClient& client, const std::vector<std::string>& listed) {
  const struct {
    std::string service;
    grpc::StatusCode code;
    std::string message;  // of a failed check
  } health[] = {
      {"", grpc::StatusCode::OK, ""},
      {"plugin", grpc::StatusCode::OK, ""},
      {"other", grpc::StatusCode::NOT_FOUND, "unknown service"},
  };
  for (const auto& c : health) {
    auto answer = client.HealthCheck(c.service);
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_TRUE(answer.has_value()) << "service \"" << c.service << "\": "
                                      << testhost::RpcError("Check", answer.error()).Text();
      EXPECT_EQ(answer->status(), grpc::health::v1::HealthCheckResponse::SERVING) << c.service;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.service;
      EXPECT_EQ(answer.error().error_code(), c.code) << c.service;
      EXPECT_EQ(answer.error().error_message(), c.message) << c.service;
    }
  }

  const struct {
    testhost::ReflectionVersion version;
    const char* name;
  } reflection[] = {{testhost::ReflectionVersion::kV1, "v1"}, {testhost::ReflectionVersion::kV1Alpha, "v1alpha"}};
  for (const auto& r : reflection) {
    auto services = client.ListServices(r.version);
    ASSERT_TRUE(services.has_value()) << r.name << ": "
                                      << testhost::RpcError("ListServices", services.error()).Text();
    for (const auto& want : listed) EXPECT_THAT(*services, ::testing::Contains(want)) << r.name;
  }
}

}  // namespace cbp::testing
