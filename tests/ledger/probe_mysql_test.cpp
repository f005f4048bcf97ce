// The readiness probe of the database against the test server: it answers while the
// server does, and a refusal says why without the password.

#include <gtest/gtest.h>

#include "ledger/probe.h"
#include "support/mysql_env.h"

namespace corvane::ledger {
namespace {

using corvane::testsupport::MysqlTest;

class ProbeTest : public MysqlTest {};

TEST_F(ProbeTest, AnswersWhileTheServerDoesAndKeepsItsConnection) {
  auto probe = makeDatabaseProbe(setting());
  ASSERT_TRUE(probe) << probe.error().message();
  for (int i = 0; i < 3; ++i) {
    auto st = (*probe)->check();
    EXPECT_TRUE(st) << st.error().message();
  }
}

TEST_F(ProbeTest, RefusalsNameNoPassword) {
  struct Case {
    const char* name;
    std::function<void(conf::MysqlSetting&)> change;
  } cases[] = {
      {"wrong password", [](conf::MysqlSetting& s) { s.Password = "wr0ng-" + s.Password; }},
      // Nothing listens on port 1.
      {"no server", [](conf::MysqlSetting& s) { s.Host = "127.0.0.1:1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::MysqlSetting s = setting();
    c.change(s);
    auto probe = makeDatabaseProbe(s, std::chrono::seconds(2));
    ASSERT_TRUE(probe) << probe.error().message();
    auto st = (*probe)->check();
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(st.error().message().find(s.Password), std::string::npos) << st.error().message();
  }
}

TEST(Probe, AHostThatDoesNotParseIsAnError) {
  conf::MysqlSetting s;
  s.Host = "127.0.0.1:notaport";
  EXPECT_FALSE(makeDatabaseProbe(s));
}

}  // namespace
}  // namespace corvane::ledger
