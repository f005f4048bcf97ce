#include "conf/conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::conf {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-conf-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

struct Loaded {
  Status status;
  Conf conf;
  std::string notices;
};

Loaded load(const TempDir& dir, const std::string& name,
            const std::map<std::string, std::string>& env = {},
            const std::string& environment = "development") {
  std::ostringstream notices;
  LoadContext ctx;
  ctx.environment = environment;
  ctx.getenv = [env](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ctx.notices = &notices;
  Loaded out;
  out.status = loadConfig(out.conf, name.empty() ? "" : dir.path(name), ctx);
  out.notices = notices.str();
  return out;
}

using Files = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

const std::string kFullYaml =
    "mysql:\n"
    "  user: corvane\n"
    "  password: s3cret\n"
    "  host: 127.0.0.1:3306\n"
    "  db: wallet\n"
    "sealwrightaddr: 127.0.0.1:7000\n"
    "ethrpcaddrs:\n"
    "  - http://127.0.0.1:8545\n"
    "  - ws://127.0.0.1:8546\n"
    "tronrpcaddrs: [127.0.0.1:50051]\n";

const std::string kFullJson = R"({"mysql": {"user": "corvane", "password": "s3cret",
  "host": "127.0.0.1:3306", "db": "wallet"}, "sealwrightaddr": "127.0.0.1:7000",
  "ethrpcaddrs": ["http://127.0.0.1:8545", "ws://127.0.0.1:8546"],
  "tronrpcaddrs": ["127.0.0.1:50051"]})";

Conf fullConf() {
  Conf c;
  c.Mysql = {"corvane", "s3cret", "127.0.0.1:3306", "wallet"};
  c.SealwrightAddr = "127.0.0.1:7000";
  c.EthRpcAddrs = {"http://127.0.0.1:8545", "ws://127.0.0.1:8546"};
  c.TronRpcAddrs = {"127.0.0.1:50051"};
  return c;
}

void expectConf(const Conf& got, const Conf& want, const std::string& name) {
  EXPECT_EQ(got.Mysql.User, want.Mysql.User) << name;
  EXPECT_EQ(got.Mysql.Password, want.Mysql.Password) << name;
  EXPECT_EQ(got.Mysql.Host, want.Mysql.Host) << name;
  EXPECT_EQ(got.Mysql.DB, want.Mysql.DB) << name;
  EXPECT_EQ(got.SealwrightAddr, want.SealwrightAddr) << name;
  EXPECT_EQ(got.EthRpcAddrs, want.EthRpcAddrs) << name;
  EXPECT_EQ(got.TronRpcAddrs, want.TronRpcAddrs) << name;
}

struct LoadCase {
  const char* name;
  Files files;
  std::string path;  // relative to the temp dir; empty means the empty path
  Conf want;
  std::string error;  // prefix of the expected error; empty: success
  std::string notices = "";
};

Conf with(std::function<void(Conf&)> edit) {
  Conf c;
  edit(c);
  return c;
}

TEST(LoadConfig, FilesFormatsAndOverlays) {
  const LoadCase cases[] = {
      {"yaml, every key", {{"app.yaml", kFullYaml}}, "app.yaml", fullConf(), ""},
      {"yml ending", {{"app.yml", kFullYaml}}, "app.yml", fullConf(), ""},
      {"json, keys in any case",
       {{"app.json",
         R"({"MYSQL": {"User": "corvane", "PASSWORD": "s3cret", "host": "127.0.0.1:3306",
             "Db": "wallet"}, "SealwrightAddr": "127.0.0.1:7000",
             "EthRpcAddrs": ["http://127.0.0.1:8545", "ws://127.0.0.1:8546"],
             "tronrpcaddrs": ["127.0.0.1:50051"], "unknown": {"x": 1}})"}},
       "app.json",
       fullConf(),
       ""},
      {"toml, keys in any case",
       {{"app.toml",
         "SealwrightAddr = \"127.0.0.1:7000\"\n"
         "ethRpcAddrs = [\"http://127.0.0.1:8545\", \"ws://127.0.0.1:8546\"]\n"
         "tronrpcaddrs = [\"127.0.0.1:50051\"]\n"
         "other = 5\n"
         "[Mysql]\nuser = \"corvane\"\nPassword = \"s3cret\"\nHOST = \"127.0.0.1:3306\"\n"
         "db = \"wallet\"\n"}},
       "app.toml",
       fullConf(),
       ""},
      {"yaml keys are exact and lower case",
       {{"app.yaml",
         "Mysql:\n  user: x\nSealwrightAddr: y\nethrpcaddrs: [a]\nmysql:\n  User: z\n"}},
       "app.yaml",
       with([](Conf& c) { c.EthRpcAddrs = {"a"}; }),
       ""},
      {"yaml scalars of any kind read as text",
       {{"app.yaml", "mysql:\n  host: 3306\n  db: true\nethrpcaddrs: [1, 'two']\n"}},
       "app.yaml",
       with([](Conf& c) {
         c.Mysql.Host = "3306";
         c.Mysql.DB = "true";
         c.EthRpcAddrs = {"1", "two"};
       }),
       ""},
      {"overlay wins key by key, lists whole",
       {{"app.yaml", kFullYaml},
        {"app.development.yaml",
         "mysql:\n  host: db.internal:3306\nethrpcaddrs: [http://node:8545]\n"}},
       "app.yaml",
       with([](Conf& c) {
         c = fullConf();
         c.Mysql.Host = "db.internal:3306";
         c.EthRpcAddrs = {"http://node:8545"};
       }),
       ""},
      {"overlay alone, nothing printed",
       {{"app.development.json", R"({"sealwrightaddr": "s:1"})"}},
       "app.json",
       with([](Conf& c) { c.SealwrightAddr = "s:1"; }),
       ""},
      {"overlay of another format",
       {{"app.yaml", kFullYaml}, {"app.development.yaml", "tronrpcaddrs: []\n"}},
       "app.yaml",
       with([](Conf& c) {
         c = fullConf();
         c.TronRpcAddrs = {};
       }),
       ""},
      {"overlay of a name without a dot",
       {{"settings", "sealwrightaddr: a:1\n"}, {"settings.development", "sealwrightaddr: b:2\n"}},
       "settings",
       with([](Conf& c) { c.SealwrightAddr = "b:2"; }),
       ""},
      {"overlay of another environment is not read",
       {{"app.yaml", "sealwrightaddr: a:1\n"}, {"app.test.yaml", "sealwrightaddr: t:1\n"}},
       "app.yaml",
       with([](Conf& c) { c.SealwrightAddr = "a:1"; }),
       ""},
      {"example when neither exists",
       {{"conf/app.example.yaml", "sealwrightaddr: example:1\n"}},
       "conf/app.yaml",
       with([](Conf& c) { c.SealwrightAddr = "example:1"; }),
       "",
       "Failed to find configuration @conf/app.yaml, using example file @conf/app.example.yaml\n"},
      {"example ignored when the file exists",
       {{"app.yaml", "sealwrightaddr: real:1\n"}, {"app.example.yaml", "sealwrightaddr: ex:1\n"}},
       "app.yaml",
       with([](Conf& c) { c.SealwrightAddr = "real:1"; }),
       ""},
      {"nothing at all", {}, "app.yaml", Conf{}, "", "Failed to find configuration @app.yaml\n"},
      {"a directory counts as missing",
       {{"dir.yaml/keep", ""}},
       "dir.yaml",
       Conf{},
       "",
       "Failed to find configuration @dir.yaml\n"},
      {"other ending holding yaml",
       {{"settings.conf", kFullYaml}},
       "settings.conf",
       fullConf(),
       ""},
      {"other ending holding json",
       {{"settings.conf", R"({"sealwrightaddr": "j:1", "ethrpcaddrs": ["x"]})"}},
       "settings.conf",
       with([](Conf& c) {
         c.SealwrightAddr = "j:1";
         c.EthRpcAddrs = {"x"};
       }),
       ""},
      {"other ending holding toml",
       {{"settings.conf", "sealwrightaddr = \"t:1\"\n[mysql]\ndb = \"d\"\n"}},
       "settings.conf",
       with([](Conf& c) {
         c.SealwrightAddr = "t:1";
         c.Mysql.DB = "d";
       }),
       ""},
      {"upper-case ending is not yaml: tried in turn",
       {{"app.YAML", "sealwrightaddr: u:1\n"}},
       "app.YAML",
       with([](Conf& c) { c.SealwrightAddr = "u:1"; }),
       ""},
      {"other ending, undecodable",
       {{"settings.conf", "{{{ [ : ="}},
       "settings.conf",
       Conf{},
       "failed to decode config"},
      {"other ending, yaml type mismatch",
       {{"settings.conf", "ethrpcaddrs: single\n"}},
       "settings.conf",
       Conf{},
       "yaml: wrong kind of value:\n  line 1: cannot read !!str `single` as a list of texts"},
      {"yaml type mismatch: text instead of a sequence",
       {{"app.yaml", "sealwrightaddr: s:1\nethrpcaddrs: http://one:8545\n"}},
       "app.yaml",
       Conf{},
       "yaml: wrong kind of value:\n  line 2: cannot read !!str `http://one:8545` as a list of "
       "texts"},
      {"yaml type mismatch: mapping for a text",
       {{"app.yaml", "sealwrightaddr:\n  a: b\n"}},
       "app.yaml",
       Conf{},
       "yaml: wrong kind of value:\n  line 2: cannot read !!map as a text"},
      {"yaml type mismatch: text for the record",
       {{"app.yaml", "mysql: 5\n"}},
       "app.yaml",
       Conf{},
       "yaml: wrong kind of value:\n  line 1: cannot read !!int `5` as the mysql settings"},
      {"yaml syntax error", {{"app.yaml", "a: [b\n"}}, "app.yaml", Conf{}, "yaml: line "},
      {"json syntax error", {{"app.json", "{\"a\": }"}}, "app.json", Conf{}, "json: "},
      {"json type mismatch",
       {{"app.json", R"({"ethrpcaddrs": "x"})"}},
       "app.json",
       Conf{},
       "json: ethrpcaddrs: cannot read string as a list of texts"},
      {"json number for a text",
       {{"app.json", R"({"mysql": {"host": 5}})"}},
       "app.json",
       Conf{},
       "json: mysql.host: cannot read number as a text"},
      {"toml syntax error", {{"app.toml", "a = \n"}}, "app.toml", Conf{}, "toml: line 1"},
      {"toml type mismatch",
       {{"app.toml", "ethrpcaddrs = \"x\"\n"}},
       "app.toml",
       Conf{},
       "toml: line 1 (key \"ethrpcaddrs\"): cannot read"},
      {"yaml in a .json file fails",
       {{"app.json", "sealwrightaddr: x\n"}},
       "app.json",
       Conf{},
       "json: "},
      {"a failing file stops loading",
       {{"app.yaml", "ethrpcaddrs: x\n"}, {"app.development.yaml", "sealwrightaddr: o:1\n"}},
       "app.yaml",
       Conf{},
       "yaml: wrong kind of value:"},
      {"a failing overlay fails",
       {{"app.yaml", kFullYaml}, {"app.development.yaml", "mysql: ["}},
       "app.yaml",
       fullConf(),
       "yaml: "},
      {"empty yaml", {{"app.yaml", ""}}, "app.yaml", Conf{}, ""},
      {"empty json", {{"app.json", ""}}, "app.json", Conf{}, ""},
      {"empty toml", {{"app.toml", "\n"}}, "app.toml", Conf{}, ""},
      {"empty other", {{"app.conf", ""}}, "app.conf", Conf{}, ""},
      {"empty overlay changes nothing",
       {{"app.yaml", kFullYaml}, {"app.development.yaml", ""}},
       "app.yaml",
       fullConf(),
       ""},
      {"json null keeps a text and empties a list",
       {{"app.json", kFullJson},
        {"app.development.json", R"({"sealwrightaddr": null, "ethrpcaddrs": null})"}},
       "app.json",
       with([](Conf& c) {
         c = fullConf();
         c.EthRpcAddrs = {};
       }),
       ""},
      {"yaml null empties",
       {{"app.yaml", kFullYaml}, {"app.development.yaml", "tronrpcaddrs:\nsealwrightaddr: ~\n"}},
       "app.yaml",
       with([](Conf& c) {
         c = fullConf();
         c.TronRpcAddrs = {};
         c.SealwrightAddr = "";
       }),
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, text] : c.files) dir.write(name, text);
    Loaded got = load(dir, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.status.has_value()) << c.name << ": " << got.status.error().message();
      expectConf(got.conf, c.want, c.name);
    } else {
      ASSERT_FALSE(got.status.has_value()) << c.name;
      EXPECT_EQ(got.status.error().message().substr(0, c.error.size()), c.error)
          << c.name << ": " << got.status.error().message();
      if (c.want.Mysql.User.size()) expectConf(got.conf, c.want, c.name);
    }
    std::string notices = c.notices;
    for (std::size_t at; (at = notices.find('@')) != std::string::npos;) {
      notices.replace(at, 1, dir.path(""));
    }
    EXPECT_EQ(got.notices, notices) << c.name;
  }
}

TEST(LoadConfig, EmptyPathLooksInTheWorkingDirectory) {
  TempDir dir;
  auto here = fs::current_path();
  fs::current_path(dir.path(""));
  struct Restore {
    fs::path p;
    ~Restore() { fs::current_path(p); }
  } restore{here};

  LoadContext ctx;
  ctx.environment = "development";
  ctx.getenv = [](const std::string&) { return std::nullopt; };
  std::ostringstream notices;
  ctx.notices = &notices;

  Conf c;
  ASSERT_TRUE(loadConfig(c, "", ctx).has_value());
  EXPECT_EQ(notices.str(), "Failed to find configuration \n");

  dir.write(".example", "sealwrightaddr: ex:1\n");
  notices.str("");
  ASSERT_TRUE(loadConfig(c, "", ctx).has_value());
  EXPECT_EQ(c.SealwrightAddr, "ex:1");
  EXPECT_EQ(notices.str(), "Failed to find configuration , using example file .example\n");

  dir.write(".development", "sealwrightaddr: dev:1\n");
  notices.str("");
  ASSERT_TRUE(loadConfig(c, "", ctx).has_value());
  EXPECT_EQ(c.SealwrightAddr, "dev:1");
  EXPECT_EQ(notices.str(), "");
}

TEST(LoadConfig, UnreadableFileFails) {
  TempDir dir;
  // Reading a process's memory at offset 0 fails for everyone, root included.
  fs::create_symlink("/proc/self/mem", dir.path("mem.yaml"));
  Loaded got = load(dir, "mem.yaml");
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message(), "read " + dir.path("mem.yaml") + ": input/output error");

  dir.write("app.yaml", kFullYaml);
  ::chmod(dir.path("app.yaml").c_str(), 0);
  got = load(dir, "app.yaml");
  if (::geteuid() != 0) {  // root reads the file regardless of its mode
    ASSERT_FALSE(got.status.has_value());
    EXPECT_EQ(got.status.error().message(), "open " + dir.path("app.yaml") + ": permission denied");
  }
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  Conf want;
  std::string error;  // prefix; empty: success
};

TEST(LoadConfig, EnvironmentOverrides) {
  const EnvCase cases[] = {
      {"none", {}, fullConf(), ""},
      {"field-case name first",
       {{"CORVANE_Mysql_Host", "mixed:1"}, {"CORVANE_MYSQL_HOST", "upper:1"}},
       with([](Conf& c) {
         c = fullConf();
         c.Mysql.Host = "mixed:1";
       }),
       ""},
      {"upper-case name",
       {{"CORVANE_MYSQL_HOST", "upper:1"}, {"CORVANE_SEALWRIGHTADDR", "sw:9"}},
       with([](Conf& c) {
         c = fullConf();
         c.Mysql.Host = "upper:1";
         c.SealwrightAddr = "sw:9";
       }),
       ""},
      {"empty value is not set",
       {{"CORVANE_Mysql_Host", ""}, {"CORVANE_MYSQL_HOST", "upper:1"}, {"CORVANE_Mysql_DB", ""}},
       with([](Conf& c) {
         c = fullConf();
         c.Mysql.Host = "upper:1";
       }),
       ""},
      {"text fields verbatim",
       {{"CORVANE_Mysql_User", "[not yaml"},
        {"CORVANE_Mysql_Password", "p@ss/w:rd"},
        {"CORVANE_MYSQL_DB", " spaced "}},
       with([](Conf& c) {
         c = fullConf();
         c.Mysql.User = "[not yaml";
         c.Mysql.Password = "p@ss/w:rd";
         c.Mysql.DB = " spaced ";
       }),
       ""},
      {"lists as yaml",
       {{"CORVANE_EthRpcAddrs", "[http://a:1, 'ws://b:2']"}, {"CORVANE_TRONRPCADDRS", "[]"}},
       with([](Conf& c) {
         c = fullConf();
         c.EthRpcAddrs = {"http://a:1", "ws://b:2"};
         c.TronRpcAddrs = {};
       }),
       ""},
      {"the record, then its fields",
       {{"CORVANE_Mysql", "{user: u, host: 'h:1', db: d}"}, {"CORVANE_MYSQL_DB", "field-db"}},
       with([](Conf& c) {
         c = fullConf();
         c.Mysql.User = "u";
         c.Mysql.Host = "h:1";
         c.Mysql.DB = "field-db";
       }),
       ""},
      {"record keys are yaml keys",
       {{"CORVANE_MYSQL", "{User: u, password: p}"}},
       with([](Conf& c) {
         c = fullConf();
         c.Mysql.Password = "p";
       }),
       ""},
      {"a list that is not a sequence",
       {{"CORVANE_EthRpcAddrs", "http://a:1"}},
       fullConf(),
       "yaml: wrong kind of value:\n  line 1: cannot read !!str `http://a:1` as a list of texts"},
      {"a list that does not parse", {{"CORVANE_TronRpcAddrs", "[a, b"}}, fullConf(), "yaml: "},
      {"a record that is not a mapping",
       {{"CORVANE_Mysql", "[a]"}},
       fullConf(),
       "yaml: wrong kind of value:\n  line 1: cannot read !!seq as the mysql settings"},
      {"prefix is needed", {{"Mysql_Host", "x"}, {"MYSQL_HOST", "y"}}, fullConf(), ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("app.yaml", kFullYaml);
    Loaded got = load(dir, "app.yaml", c.env);
    if (c.error.empty()) {
      ASSERT_TRUE(got.status.has_value()) << c.name << ": " << got.status.error().message();
      expectConf(got.conf, c.want, c.name);
    } else {
      ASSERT_FALSE(got.status.has_value()) << c.name;
      EXPECT_EQ(got.status.error().message().substr(0, c.error.size()), c.error)
          << c.name << ": " << got.status.error().message();
    }
  }
}

TEST(LoadConfig, OverridesApplyWithoutAnyFile) {
  TempDir dir;
  Loaded got = load(dir, "missing.yaml", {{"CORVANE_SealwrightAddr", "sw:1"}});
  ASSERT_TRUE(got.status.has_value());
  EXPECT_EQ(got.conf.SealwrightAddr, "sw:1");
  EXPECT_EQ(got.notices, "Failed to find configuration " + dir.path("missing.yaml") + "\n");
}

TEST(LoadConfig, EnvironmentNameChoosesTheOverlay) {
  TempDir dir;
  dir.write("app.yaml", "sealwrightaddr: base:1\n");
  dir.write("app.test.yaml", "sealwrightaddr: test:1\n");
  dir.write("app.production.yaml", "sealwrightaddr: prod:1\n");
  EXPECT_EQ(load(dir, "app.yaml", {}, "test").conf.SealwrightAddr, "test:1");
  EXPECT_EQ(load(dir, "app.yaml", {}, "production").conf.SealwrightAddr, "prod:1");
  EXPECT_EQ(load(dir, "app.yaml", {}, "development").conf.SealwrightAddr, "base:1");
}

TEST(EnvironmentName, VariableThenProgramName) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* program;
    const char* want;
  } cases[] = {
      {nullptr, "/usr/bin/corvane", "development"},
      {nullptr, "corvane", "development"},
      {nullptr, "./conf_test", "test"},
      {nullptr, "/tmp/build/corvane.test", "test"},
      {nullptr, "corvane_testing", "test"},
      {nullptr, "corvane.tests", "development"},
      // The match runs over argv[0] as given, directory included.
      {nullptr, "/home/x_test/corvane", "test"},
      {nullptr, "build_tests/bin/corvane", "test"},
      {nullptr, "/srv/app.test/corvane", "development"},
      {"", "conf_test", "test"},
      {"staging", "conf_test", "staging"},
      {"production", "corvane", "production"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("CORVANE_ENV", c.env, 1);
    } else {
      ::unsetenv("CORVANE_ENV");
    }
    setProgramName(c.program);
    EXPECT_EQ(environmentName(), c.want) << (c.env ? c.env : "(unset)") << " " << c.program;
  }
  ::unsetenv("CORVANE_ENV");
}

TEST(Paths, OverlayAndFormat) {
  struct Case {
    std::string path, word, overlay;
  } cases[] = {
      {"conf/app.yaml", "development", "conf/app.development.yaml"},
      {"conf/app.yaml", "example", "conf/app.example.yaml"},
      {"app", "test", "app.test"},
      {"dir.d/app", "test", "dir.d/app.test"},
      {"a.b.toml", "x", "a.b.x.toml"},
      {"", "development", ".development"},
      {".hidden", "e", ".e.hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlayPath(c.path, c.word), c.overlay) << c.path;

  EXPECT_EQ(formatOf("a.yaml"), Format::Yaml);
  EXPECT_EQ(formatOf("a.yml"), Format::Yaml);
  EXPECT_EQ(formatOf("a.json"), Format::Json);
  EXPECT_EQ(formatOf("a.toml"), Format::Toml);
  EXPECT_EQ(formatOf("a.YAML"), Format::Unknown);
  EXPECT_EQ(formatOf("a.conf"), Format::Unknown);
  EXPECT_EQ(formatOf("yaml"), Format::Unknown);
}

TEST(Describe, NeverShowsThePasswordOrNodeAddresses) {
  Conf c = fullConf();
  c.EthRpcAddrs = {"https://user:nodepass@eth.example/key123"};
  std::string text = describe(c);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("nodepass"), std::string::npos) << text;
  EXPECT_EQ(text.find("key123"), std::string::npos) << text;
  EXPECT_NE(text.find("corvane"), std::string::npos) << text;
  EXPECT_NE(text.find("(set)"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::conf
