// What only the HTTP transport does: the status form of a refused call, the JSON
// headers, Basic authorization from the URL, kept-alive connections, the proxy the
// environment names.

#include <gtest/gtest.h>

#include <cstdlib>

#include "chain/eth/client.h"
#include "support/fake_eth_node.h"
#include "support/wait.h"

namespace corvane::eth {
namespace {

using testsupport::FakeEthNode;
using testsupport::timeout;

TEST(HttpClient, StatusOutside2xx) {
  struct Case {
    int status;
    const char* reason;
    const char* body;
    const char* want;
  } cases[] = {
      {500, "Internal Server Error", "boom", "500 Internal Server Error: boom"},
      {404, "Not Found", "", "404 Not Found"},
      {401, "Unauthorized", R"({"error":"auth"})", R"(401 Unauthorized: {"error":"auth"})"},
      {302, "Found", "", "302 Found"},
      {429, "Slow Down", "later", "429 Slow Down: later"},
  };
  for (const auto& c : cases) {
    FakeEthNode node(FakeEthNode::Kind::Http);
    node.setHttpStatus(c.status, c.reason, c.body);
    auto client = dialEthClient(node.address());
    ASSERT_TRUE(client.has_value());
    auto r = (*client)->blockNumber(timeout());
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(HttpClient, BodyThatIsNoJsonFails) {
  FakeEthNode node(FakeEthNode::Kind::Http,
                   [](const FakeEthNode::Json&) { return std::optional<std::string>("<html>"); });
  auto client = dialEthClient(node.address());
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->blockNumber(timeout());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid JSON-RPC response: not JSON");
}

TEST(HttpClient, PostsJsonWithBasicAuthFromUserInfo) {
  FakeEthNode node(FakeEthNode::Kind::Http);
  node.setHeight(3);
  std::string url = "http://alice:s%3Acr%40t@127.0.0.1:" + std::to_string(node.port()) + "/rpc?k=1";
  auto client = dialEthClient(url);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->blockNumber(timeout()).has_value());
  auto h = node.headers();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["method"], "POST");
  EXPECT_EQ(h[0]["target"], "/rpc?k=1");
  EXPECT_EQ(h[0]["content-type"], "application/json");
  EXPECT_EQ(h[0]["accept"], "application/json");
  // alice:s:cr@t
  EXPECT_EQ(h[0]["authorization"], "Basic YWxpY2U6czpjckB0");
}

TEST(HttpClient, NoAuthorizationWithoutUserInfo) {
  FakeEthNode node(FakeEthNode::Kind::Http);
  auto client = dialEthClient(node.address());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->blockNumber(timeout()).has_value());
  EXPECT_EQ(node.headers().at(0).count("authorization"), 0u);
}

TEST(HttpClient, ReusesItsConnection) {
  FakeEthNode node(FakeEthNode::Kind::Http);
  auto client = dialEthClient(node.address());
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*client)->blockNumber(timeout()).has_value());
  EXPECT_EQ(node.requests().size(), 5u);
  EXPECT_EQ(node.connectionsAccepted(), 1);
}

TEST(HttpClient, GoesThroughTheProxyTheEnvironmentNames) {
  // The fake stands in for the proxy: it sees the absolute URL of the real node.
  FakeEthNode proxy(FakeEthNode::Kind::Http);
  proxy.setHeight(9);
  setenv("http_proxy", proxy.address().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto client = dialEthClient("http://eth-node.invalid:8545/");
  ASSERT_TRUE(client.has_value());
  auto h = (*client)->blockNumber(timeout());
  unsetenv("http_proxy");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(*h, 9u);
  EXPECT_EQ(proxy.headers().at(0)["target"], "http://eth-node.invalid:8545/");
}

TEST(HttpClient, TransportErrorNamesTheAddressWithoutSecrets) {
  auto client = dialEthClient("http://bob:topsecret@127.0.0.1:1/key/abc");
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->blockNumber(timeout());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("post http://127.0.0.1:1/xxxxx: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("topsecret"), std::string::npos);
  EXPECT_EQ(r.error().message().find("abc"), std::string::npos);
}

TEST(HttpClient, HttpsSpeaksTls) {
  FakeEthNode node(FakeEthNode::Kind::Http);
  auto client = dialEthClient("https://127.0.0.1:" + std::to_string(node.port()));
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->blockNumber(timeout());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("post https://127.0.0.1:", 0), 0u) << r.error().message();
  EXPECT_TRUE(node.requests().empty());
}

TEST(HttpClient, CloseIsHarmless) {
  FakeEthNode node(FakeEthNode::Kind::Http);
  auto client = dialEthClient(node.address());
  ASSERT_TRUE(client.has_value());
  (*client)->close();
  // An HTTP client holds nothing to release; it keeps working.
  EXPECT_TRUE((*client)->blockNumber(timeout()).has_value());
}

}  // namespace
}  // namespace corvane::eth
