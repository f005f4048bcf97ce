// The admin HTTP listener on a loopback port: the three paths, refusals of anything else,
// malformed requests, and its address rules.

#include "admin/admin_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "admin/prometheus_metrics.h"
#include "support/http_client.h"
#include "support/prom_text.h"

namespace corvane::admin {
namespace {

using namespace std::chrono_literals;
using testsupport::exchangeRaw;
using testsupport::httpGet;
using testsupport::parseHttpReply;

// Runs one listener for a test, with two readiness probes, one of which the test can make fail
// through databaseUp. The server is declared last and so destroyed first, while the flag its probe
// reads through the captured this still exists. A constructor cannot return an error, so a failed
// start leaves server null, and each test asserts on it before sending a request.
struct Fixture {
  std::shared_ptr<PrometheusMetrics> metrics = std::make_shared<PrometheusMetrics>();
  std::shared_ptr<Readiness> readiness = std::make_shared<Readiness>();
  // Atomic because the test flips it while a listener thread may be running the probe.
  std::atomic<bool> databaseUp{true};
  std::unique_ptr<AdminServer> server;

  explicit Fixture(std::chrono::milliseconds requestTimeout = 10000ms) {
    // The order of the add calls matters: the /readyz body lists eth before database, and a test
    // compares that body exactly.
    readiness->add("eth", [] { return Status(); });
    readiness->add("database", [this]() -> Status {
      if (databaseUp) return {};
      return fail("Can't connect to server on '127.0.0.1' (111)");
    });
    AdminOptions options;
    // Port 0 has the system pick a free port, so tests running side by side do not collide; port()
    // tells which one it was.
    options.listen = "127.0.0.1:0";
    options.requestTimeout = requestTimeout;
    auto started = AdminServer::start(options, metrics->collectables(), readiness);
    if (!started) {
      // ASSERT macros return from the function they are in and do not compile in a constructor, so
      // the failure is recorded here and the constructor left by hand.
      ADD_FAILURE() << started.error().message();
      return;
    }
    server = std::move(*started);
  }
  int port() const { return server ? server->port() : 0; }
};

TEST(AdminServer, MetricsAreTheTextExposition) {
  Fixture f;
  ASSERT_TRUE(f.server);
  EXPECT_GT(f.port(), 0);
  EXPECT_EQ(f.server->boundAddress(), "127.0.0.1:" + std::to_string(f.port()));
  {
    // The inner scope ends the timer before the scrape, so nothing it records can still be pending
    // when the samples are read.
    TransferTimer t(*f.metrics);
    t.finish("tron", "trx", "200");
  }
  f.metrics->ledgerWriteFailed();
  auto reply = httpGet(f.port(), "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // A search rather than a comparison, as the content type may carry parameters such as a version
  // or charset after text/plain.
  EXPECT_NE(reply->headers["content-type"].find("text/plain"), std::string::npos);
  auto text = testsupport::parsePromText(reply->body);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->value("corvane_transfers_total",
                        {{"network", "tron"}, {"coin", "trx"}, {"code", "200"}}),
            1);
  EXPECT_EQ(text->value("corvane_ledger_write_failures_total"), 1);
  // The figure differs from run to run, so only its presence is checked.
  EXPECT_TRUE(text->value("process_resident_memory_bytes"));
  // A query string does not change the path.
  auto withQuery = httpGet(f.port(), "/metrics?x=1");
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->status, 200);
}

TEST(AdminServer, HealthzAnswersWhileReadyzFollowsTheProbes) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto live = httpGet(f.port(), "/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "ok\n");

  auto ready = httpGet(f.port(), "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\neth: ok\ndatabase: ok\n");
  // A client on a kept-open connection finds the end of the body by this length: here 6 + 8 + 13 =
  // 27 bytes, newlines counted.
  EXPECT_EQ(ready->headers["content-length"], std::to_string(ready->body.size()));

  // Nothing but the flag changes, so a 503 on the very next request shows that the probe's earlier
  // result was not reused. One failed probe is enough for it, and the healthy one is still listed
  // as ok.
  f.databaseUp = false;
  auto notReady = httpGet(f.port(), "/readyz");
  ASSERT_TRUE(notReady);
  EXPECT_EQ(notReady->status, 503);
  EXPECT_EQ(notReady->body,
            "not ready\neth: ok\ndatabase: Can't connect to server on '127.0.0.1' (111)\n");
  // Liveness does not depend on the parts.
  EXPECT_EQ(httpGet(f.port(), "/healthz")->status, 200);

  f.databaseUp = true;
  EXPECT_EQ(httpGet(f.port(), "/readyz")->status, 200);

  // Both probes pass again at this point, so the 503 below can come only from draining.
  f.readiness->setDraining();
  auto draining = httpGet(f.port(), "/readyz");
  ASSERT_TRUE(draining);
  EXPECT_EQ(draining->status, 503);
  EXPECT_NE(draining->body.find("shutdown: draining"), std::string::npos);
}

TEST(AdminServer, NoReadinessIsAlwaysReady) {
  AdminOptions options;
  options.listen = "127.0.0.1:0";
  // No collectables and a null readiness: with no probe to ask, /readyz must answer 200 rather
  // than fail.
  auto server = AdminServer::start(options, {}, nullptr);
  ASSERT_TRUE(server) << server.error().message();
  auto reply = httpGet((*server)->port(), "/readyz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// One refused request, sent byte for byte. The name becomes the test's suffix, so it must be
// unique and made of letters and digits.
struct BadRequest {
  const char* name;
  std::string request;
  // 0: any 4xx. -1: a request for the whole server rather than a resource, which civetweb
  // closes without an answer; a 4xx is fine too.
  int wantStatus;
};

class AdminRefusals : public ::testing::TestWithParam<BadRequest> {};

// Each request gets a 4xx and the connection ends; none hangs or takes the listener down.
TEST_P(AdminRefusals, AnswersFourHundredsAndCloses) {
  // Static, so rows run in one process share a listener, and damage done by one row shows in the
  // next. The short time-out bounds the wait for a request the listener takes as unfinished.
  static Fixture f(2000ms);
  ASSERT_TRUE(f.server);
  const auto& c = GetParam();
  auto ex = exchangeRaw(f.port(), c.request);
  ASSERT_TRUE(ex.connected);
  EXPECT_TRUE(ex.closed) << "the listener kept the connection open";
  // Silence is accepted only for the -1 rows; every other row must go on to give a reply that
  // parses.
  if (c.wantStatus == -1 && ex.received.empty()) return;
  auto reply = parseHttpReply(ex.received);
  ASSERT_TRUE(reply) << "no HTTP reply: " << ex.received;
  if (c.wantStatus > 0) {
    EXPECT_EQ(reply->status, c.wantStatus) << ex.received;
  } else {
    EXPECT_GE(reply->status, 400) << ex.received;
    EXPECT_LT(reply->status, 500) << ex.received;
  }
  // Nothing there shows a secret, and the listener still serves.
  EXPECT_EQ(httpGet(f.port(), "/healthz")->status, 200);
}

// Puts the target in unescaped, so malformed paths reach the listener as written. It asks for the
// connection to be closed, which the test above checks; several rows written out by hand do not
// ask and must still see it closed.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// Paths must match exactly: "/ready%7a%2F" decodes to "/readyz/", and the extra slash makes it a
// 404. A known path with another valid method gives 405. Rows with 0 are broken or oversized at
// the HTTP level, where the exact 4xx is left open.
INSTANTIATE_TEST_SUITE_P(
    AdminServer, AdminRefusals,
    ::testing::Values(
        BadRequest{"UnknownPath", get("/"), 404}, BadRequest{"NearMiss", get("/metricsx"), 404},
        BadRequest{"SubPath", get("/metrics/extra"), 404},
        BadRequest{"TrailingSlash", get("/healthz/"), 404},
        BadRequest{"DotDot", get("/../metrics/../../etc/passwd"), 404},
        BadRequest{"EncodedSlash", get("/ready%7a%2F"), 404},
        BadRequest{"PostMetrics",
                   "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: "
                   "close\r\n\r\nabc",
                   405},
        BadRequest{"PutReadyz", "PUT /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                   405},
        BadRequest{"DeleteHealthz", "DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        BadRequest{"HeadMetrics", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        BadRequest{"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", -1},
        BadRequest{"LowerCaseMethod", "get /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        BadRequest{"MadeUpMethod", "FROB /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        BadRequest{"NoVersion", "GET /metrics\r\n\r\n", 0},
        BadRequest{"BadVersion", "GET /metrics HTTP/x.y\r\nHost: x\r\n\r\n", 0},
        BadRequest{"GarbageLine", "\x01\x02\x03 \xff\xfe\r\n\r\n", 0},
        BadRequest{"SpacesOnly", "     \r\n\r\n", 0},
        BadRequest{"HeaderWithoutColon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 0},
        BadRequest{
            "HugeHeader",
            "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
            0},
        BadRequest{"HugeTarget", get("/" + std::string(70000, 'm')), 0},
        BadRequest{"ManyHeaders",
                   [] {
                     std::string r = "GET /metrics HTTP/1.1\r\n";
                     // Many small headers, X-H0 to X-H199, try the limit on their number, where
                     // HugeHeader tries their size.
                     for (int i = 0; i < 200; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
                     return r + "\r\n";
                   }(),
                   0},
        BadRequest{"NegativeLength",
                   "POST /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 0},
        BadRequest{"AsteriskGet", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Has no expected status, since every row must get the same 200 and "ok\n" as a plain /healthz
// request.
struct OddRequest {
  const char* name;
  std::string request;
};

class AdminOddButValid : public ::testing::TestWithParam<OddRequest> {};

// Forms HTTP allows, though no scraper sends them, are served like the plain one.
TEST_P(AdminOddButValid, AreServed) {
  static Fixture f;
  ASSERT_TRUE(f.server);
  auto ex = exchangeRaw(f.port(), GetParam().request);
  auto reply = parseHttpReply(ex.received);
  ASSERT_TRUE(reply) << ex.received;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok\n");
}

// HTTP/1.0 does not require Host, header names are case-insensitive, and a server may accept a
// bare line feed as a line end.
INSTANTIATE_TEST_SUITE_P(
    AdminServer, AdminOddButValid,
    ::testing::Values(OddRequest{"Http10WithoutHost", "GET /healthz HTTP/1.0\r\n\r\n"},
                      OddRequest{"LowerCaseHeaders",
                                 "GET /healthz HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"},
                      OddRequest{"BareLineFeeds", "GET /healthz HTTP/1.1\nHost: x\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends half a request and then nothing is dropped after the request
// time-out instead of holding a listener thread for ever.
TEST(AdminServer, HalfARequestIsDropped) {
  // The listener gives up after 500 ms while the client waits up to 20 s, so a closed connection
  // is the listener's doing and not the client's.
  Fixture f(500ms);
  ASSERT_TRUE(f.server);
  // Three places to stall: inside the request line, after the headers but before the blank line,
  // and before the first byte.
  for (const char* partial : {"GET /metr", "GET /metrics HTTP/1.1\r\nHost: x\r\n", ""}) {
    auto ex = exchangeRaw(f.port(), partial, 20s);
    ASSERT_TRUE(ex.connected);
    EXPECT_TRUE(ex.closed) << "still open after \"" << partial << "\"";
    if (!ex.received.empty()) {
      auto reply = parseHttpReply(ex.received);
      ASSERT_TRUE(reply) << ex.received;
      EXPECT_GE(reply->status, 400);
      EXPECT_LT(reply->status, 500);
    }
  }
  EXPECT_EQ(httpGet(f.port(), "/healthz")->status, 200);
}

// The host and port are compared only when ok is true; refused rows merely fill them.
struct AddressCase {
  const char* name;
  const char* text;
  bool ok;
  const char* host;
  int port;
};

class ListenAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddresses, Parse) {
  const auto& c = GetParam();
  auto got = parseListenAddress(c.text);
  ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
  if (!c.ok) {
    // The error must quote the address as configured, so an operator can find the bad setting.
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
    return;
  }
  EXPECT_EQ(got->host, c.host);
  EXPECT_EQ(got->port, c.port);
}

// Accepted are a dotted IPv4 address or no host at all, with a port from 0 to 65535. Host names
// and IPv6 are refused, even the well-formed "[::1]:9464". LongPort shows that the port's length
// counts too: "000009464" is 9464 in value but has nine digits.
INSTANTIATE_TEST_SUITE_P(
    AdminServer, ListenAddresses,
    ::testing::Values(AddressCase{"Loopback", "127.0.0.1:9464", true, "127.0.0.1", 9464},
                      AddressCase{"AnyPort", "127.0.0.1:0", true, "127.0.0.1", 0},
                      AddressCase{"AllInterfaces", ":9464", true, "", 9464},
                      AddressCase{"Ipv6", "[::1]:9464", false, "", 0},
                      AddressCase{"HighestPort", "10.0.0.1:65535", true, "10.0.0.1", 65535},
                      AddressCase{"PortTooHigh", "127.0.0.1:65536", false, "", 0},
                      AddressCase{"NoPort", "127.0.0.1", false, "", 0},
                      AddressCase{"EmptyPort", "127.0.0.1:", false, "", 0},
                      AddressCase{"SignedPort", "127.0.0.1:+80", false, "", 0},
                      AddressCase{"HostName", "localhost:9464", false, "", 0},
                      AddressCase{"Ipv6Unbracketed", "::1:9464", false, "", 0},
                      AddressCase{"Ipv6Unclosed", "[::1:9464", false, "", 0},
                      AddressCase{"BadIpv6", "[::g]:9464", false, "", 0},
                      AddressCase{"Empty", "", false, "", 0},
                      AddressCase{"LongPort", "127.0.0.1:000009464", false, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdminServer, StartFailsOnAnAddressInUseOrMalformed) {
  Fixture f;
  ASSERT_TRUE(f.server);
  AdminOptions options;
  // The fixture still holds this port, so the second listener cannot bind it.
  options.listen = "127.0.0.1:" + std::to_string(f.port());
  auto second = AdminServer::start(options, {}, nullptr);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("admin listener on 127.0.0.1:"), std::string::npos)
      << second.error().message();
  // The first one still serves.
  EXPECT_EQ(httpGet(f.port(), "/healthz")->status, 200);

  options.listen = "localhost:9464";
  auto named = AdminServer::start(options, {}, nullptr);
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message().find("localhost:9464"), std::string::npos);
}

TEST(AdminServer, StoppedListenerFreesItsPort) {
  int port = 0;
  {
    // Leaving this scope destroys the fixture and with it the listener; the port number is kept
    // outside to try it again.
    Fixture f;
    ASSERT_TRUE(f.server);
    port = f.port();
  }
  EXPECT_FALSE(exchangeRaw(port, get("/healthz"), 2s).connected);
  AdminOptions options;
  options.listen = "127.0.0.1:" + std::to_string(port);
  // A refused connection shows only that nobody listens; binding the same port again shows that it
  // was released.
  auto again = AdminServer::start(options, {}, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(httpGet(port, "/healthz")->status, 200);
}

}  // namespace
}  // namespace corvane::admin
