// The pure parts of the Ethereum JSON-RPC client: value forms, request and response
// objects, the IPC stream splitter, node addresses and their log form.

#include <gtest/gtest.h>

#include <cstdlib>

#include "chain/eth/client.h"
#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"

namespace corvane::eth {
namespace {

TEST(QuantityText, Table) {
  struct Case {
    BigInt in;
    const char* want;
  } cases[] = {
      {0, "0x0"},
      {1, "0x1"},
      {15, "0xf"},
      {16, "0x10"},
      {255, "0xff"},
      {256, "0x100"},
      {BigInt("22000000000"), "0x51f4d5c00"},
      {(BigInt(1) << 256) - 1,
       "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(quantityText(c.in), c.want) << c.in;
}

TEST(ReadQuantity, Table) {
  struct Case {
    Json in;
    std::optional<std::uint64_t> want;  // nullopt: must fail
  } cases[] = {
      {"0x0", 0},
      {"0x1", 1},
      {"0X1a", 26},
      {"0xAbC", 0xabc},
      {"0xffffffffffffffff", 0xffffffffffffffffull},
      {"0x10000000000000000", std::nullopt},  // 65 bits
      {"0x01", std::nullopt},                 // leading zero
      {"0x00", std::nullopt},
      {"0x", std::nullopt},
      {"1a", std::nullopt},
      {"", std::nullopt},
      {"0xg", std::nullopt},
      {"0x1 ", std::nullopt},
      {26, std::nullopt},  // a JSON number is not a quantity
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = readUint64(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in.dump() << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.in.dump();
    } else {
      EXPECT_FALSE(r.has_value()) << c.in.dump();
    }
  }
}

TEST(ReadBig, LimitsTo256Bits) {
  std::string max = "0x" + std::string(64, 'f');
  auto ok = readBig(max);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (BigInt(1) << 256) - 1);
  EXPECT_FALSE(readBig("0x1" + std::string(64, '0')).has_value());
  EXPECT_EQ(readBig("0x01").error().message(), "hex number with leading zero digits");
}

TEST(ReadBytes, Table) {
  struct Case {
    Json in;
    std::optional<std::string> wantHex;
  } cases[] = {
      {"0x", ""},           {"0x00ff", "00ff"},     {"0XAB", "ab"},    {"0xabc", std::nullopt},
      {"ab", std::nullopt}, {"0xzz", std::nullopt}, {7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = readBytes(c.in);
    if (c.wantHex) {
      ASSERT_TRUE(r.has_value()) << c.in.dump();
      EXPECT_EQ(hexEncode(*r), *c.wantHex);
    } else {
      EXPECT_FALSE(r.has_value()) << c.in.dump();
    }
  }
}

TEST(RequestText, CompactWithParamsOnlyWhenGiven) {
  EXPECT_EQ(requestText(1, "eth_blockNumber", Json::array()),
            R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})");
  EXPECT_EQ(
      requestText(42, "eth_getBlockByNumber", Json::array({"latest", false})),
      R"({"jsonrpc":"2.0","id":42,"method":"eth_getBlockByNumber","params":["latest",false]})");
}

TEST(ResponseResult, Table) {
  struct Case {
    const char* response;
    const char* wantResult;  // dump of the result, or nullptr
    const char* wantError;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", R"("0x1")", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "null", nullptr},
      {R"({"jsonrpc":"2.0","id":1})", nullptr, "JSON-RPC response has no result"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"nonce too low"}})", nullptr,
       "nonce too low"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":""}})", nullptr,
       "json-rpc error -32000"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":3}})", nullptr, "json-rpc error 3"},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":"0x2"})", R"("0x2")", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", nullptr,
       "invalid JSON-RPC response: malformed error member"},
  };
  for (const auto& c : cases) {
    auto parsed = parseResponse(c.response);
    ASSERT_TRUE(parsed.has_value()) << c.response;
    auto r = responseResult(*parsed);
    if (c.wantResult) {
      ASSERT_TRUE(r.has_value()) << c.response;
      EXPECT_EQ(r->dump(), c.wantResult);
    } else {
      ASSERT_FALSE(r.has_value()) << c.response;
      EXPECT_EQ(r.error().message(), c.wantError);
    }
  }
  EXPECT_FALSE(parseResponse("not json").has_value());
  EXPECT_FALSE(parseResponse("[1,2]").has_value());
  EXPECT_FALSE(parseResponse("").has_value());
}

TEST(JsonStreamSplitter, SplitsValuesAcrossAnyChunking) {
  const std::string stream = R"({"id":1,"result":"a}b"} {"id":2,"result":{"x":[1,{"y":"\"}"}]}})"
                             "\n"
                             R"([{"id":3}]{"id":4,"result":"\\"})";
  const std::vector<std::string> want = {
      R"({"id":1,"result":"a}b"})",
      R"({"id":2,"result":{"x":[1,{"y":"\"}"}]}})",
      R"([{"id":3}])",
      R"({"id":4,"result":"\\"})",
  };
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
    JsonStreamSplitter s;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      ASSERT_TRUE(s.feed(std::string_view(stream).substr(i, chunk), [&](std::string_view v) {
                     got.emplace_back(v);
                   }).has_value());
    }
    EXPECT_EQ(got, want) << "chunk " << chunk;
  }
}

TEST(JsonStreamSplitter, RefusesBareValues) {
  for (const char* bad : {"1", "\"x\"", "null", "}"}) {
    JsonStreamSplitter s;
    EXPECT_FALSE(s.feed(bad, [](std::string_view) {}).has_value()) << bad;
  }
}

TEST(DispatchMessage, MatchesNumericIdsOnly) {
  std::vector<std::uint64_t> ids;
  auto deliver = [&](std::uint64_t id, Json) { ids.push_back(id); };
  ASSERT_TRUE(dispatchMessage(R"({"id":5,"result":"0x1"})", deliver).has_value());
  ASSERT_TRUE(dispatchMessage(R"([{"id":6},{"id":"7"},{"method":"eth_subscription"},3])", deliver)
                  .has_value());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_FALSE(dispatchMessage("{oops", deliver).has_value());
}

TEST(ParseNodeAddress, Table) {
  struct Case {
    const char* in;
    bool ok;
    Transport transport;
    const char* host;
    int port;
    const char* target;
    const char* user;
    const char* password;  // nullptr: none
  } cases[] = {
      {"http://127.0.0.1:8545", true, Transport::Http, "127.0.0.1", 8545, "/", "", nullptr},
      {"HTTPS://Node.Example.com/v3/key?x=1#f", true, Transport::Http, "Node.Example.com", 443,
       "/v3/key?x=1", "", nullptr},
      {"ws://u:p%40ss@host:1234", true, Transport::Ws, "host", 1234, "/", "u", "p@ss"},
      {"WsS://host?token=1", true, Transport::Ws, "host", 443, "/?token=1", "", nullptr},
      {"http://[::1]:8545/rpc", true, Transport::Http, "::1", 8545, "/rpc", "", nullptr},
      {"http://user@host", true, Transport::Http, "host", 80, "/", "user", nullptr},
      {"/tmp/anvil.ipc", true, Transport::Ipc, "", 0, "", "", nullptr},
      {"relative/geth.ipc", true, Transport::Ipc, "", 0, "", "", nullptr},
      {"127.0.0.1:8545", false, {}, "", 0, "", "", nullptr},
      {"localhost:8545", false, {}, "", 0, "", "", nullptr},
      {"ftp://host", false, {}, "", 0, "", "", nullptr},
      {"stdio://", false, {}, "", 0, "", "", nullptr},
      {"http:host", false, {}, "", 0, "", "", nullptr},
      {"http://", false, {}, "", 0, "", "", nullptr},
      {"http://host:0", false, {}, "", 0, "", "", nullptr},
      {"http://host:65536", false, {}, "", 0, "", "", nullptr},
      {"http://host:8a", false, {}, "", 0, "", "", nullptr},
      {"http://ho st", false, {}, "", 0, "", "", nullptr},
      {"http://[::1", false, {}, "", 0, "", "", nullptr},
      {"http://u:%zz@host", false, {}, "", 0, "", "", nullptr},
      {"", false, {}, "", 0, "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parseNodeAddress(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in << (a ? "" : ": " + a.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(a->transport, c.transport) << c.in;
    if (c.transport == Transport::Ipc) {
      EXPECT_EQ(a->path, c.in);
      continue;
    }
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
    EXPECT_EQ(a->target, c.target) << c.in;
    EXPECT_EQ(a->user, c.user) << c.in;
    EXPECT_EQ(a->password.has_value(), c.password != nullptr) << c.in;
    if (c.password) {
      EXPECT_EQ(*a->password, c.password) << c.in;
    }
  }
  EXPECT_EQ(parseNodeAddress("ftp://h").error().message(),
            "no known transport for URL scheme \"ftp\"");
}

TEST(NodeAddress, UrlForLibcurlHasNoUserInfo) {
  auto a = parseNodeAddress("https://alice:secret@node:8545/path?q=1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->urlWithoutUserInfo(), "https://node:8545/path?q=1");
  EXPECT_EQ(a->hostHeader(), "node:8545");
}

TEST(BasicAuthorization, Table) {
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization("a", ""), "Basic YTo=");
  EXPECT_EQ(basicAuthorization("ab", "c"), "Basic YWI6Yw==");
  EXPECT_EQ(basicAuthorization("ab", "cd"), "Basic YWI6Y2Q=");
}

TEST(RedactedUrl, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8545", "http://127.0.0.1:8545"},
      {"http://127.0.0.1:8545/", "http://127.0.0.1:8545/"},
      {"https://mainnet.infura.io/v3/0123456789abcdef", "https://mainnet.infura.io/xxxxx"},
      {"wss://alice:hunter2@node.example:8546", "wss://alice:xxxxx@node.example:8546"},
      {"ws://alice@node", "ws://alice@node"},
      {"http://u:p@h:1/secret/path?apikey=zzz#frag", "http://u:xxxxx@h:1/xxxxx?xxxxx"},
      {"http://h?apikey=zzz", "http://h?xxxxx"},
      {"/tmp/anvil.ipc", "/tmp/anvil.ipc"},
      {"127.0.0.1:8545", "127.0.0.1:8545"},
      {"user:secret@host:8545", "user:xxxxx@host:8545"},
      {"ftp://u:pw@host/file", "ftp://u:xxxxx@host/xxxxx"},
      {"http://a:b@c@host/x", "http://a:xxxxx@host/xxxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedUrl(c.in), c.want) << c.in;
}

class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : kNames) unsetenv(n);
  }
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",
                                           "NO_PROXY",   "HTTP_PROXY"};
};

TEST_F(ProxyEnv, FollowsLibcurlRules) {
  EXPECT_FALSE(proxyFromEnvironment(false, "node").has_value());
  setenv("HTTP_PROXY", "http://upper:1", 1);  // libcurl ignores the upper-case form
  EXPECT_FALSE(proxyFromEnvironment(false, "node").has_value());
  setenv("http_proxy", "http://p:3128", 1);
  EXPECT_EQ(proxyFromEnvironment(false, "node").value_or(""), "http://p:3128");
  EXPECT_FALSE(proxyFromEnvironment(true, "node").has_value());
  setenv("HTTPS_PROXY", "http://s:3128", 1);
  EXPECT_EQ(proxyFromEnvironment(true, "node").value_or(""), "http://s:3128");
  setenv("no_proxy", "example.com, .internal,localhost", 1);
  EXPECT_FALSE(proxyFromEnvironment(false, "a.example.com").has_value());
  EXPECT_FALSE(proxyFromEnvironment(false, "x.INTERNAL").has_value());
  EXPECT_FALSE(proxyFromEnvironment(false, "localhost").has_value());
  EXPECT_TRUE(proxyFromEnvironment(false, "badexample.com").has_value());
  setenv("no_proxy", "*", 1);
  EXPECT_FALSE(proxyFromEnvironment(false, "node").has_value());
  unsetenv("no_proxy");
  unsetenv("http_proxy");
  setenv("all_proxy", "http://all:1", 1);
  EXPECT_EQ(proxyFromEnvironment(false, "node").value_or(""), "http://all:1");
}

TEST(DialEthClient, RefusesAddressesWithoutTransport) {
  for (const char* bad : {"127.0.0.1:8545", "localhost:8545", "ftp://host", "", "tcp://h:1"}) {
    auto c = dialEthClient(bad);
    EXPECT_FALSE(c.has_value()) << bad;
  }
}

TEST(DialEthClient, HttpMakesNoConnection) {
  // Port 1 on loopback has no listener; dialing http still succeeds.
  auto c = dialEthClient("http://127.0.0.1:1");
  ASSERT_TRUE(c.has_value());
  auto h = (*c)->blockNumber(Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().message().find("http://127.0.0.1:1"), std::string::npos)
      << h.error().message();
}

TEST(DialEthClient, IpcPathWithoutSocketFails) {
  auto c = dialEthClient("/nonexistent/corvane/node.ipc");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("/nonexistent/corvane/node.ipc"), std::string::npos);
}

}  // namespace
}  // namespace corvane::eth
