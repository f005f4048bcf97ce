// Process entry: the command line, the start-up sequence and the serving loop.
//
//   corvane run --listen 127.0.0.1:6667 --config conf/app.yaml
//
// Exit status: 0 after help or a normal end (a drain after SIGTERM or SIGINT), 1 after a
// usage, start-up or serving error, 3 for an unknown command name, 128 + N when signal N
// ended the process at once (during start-up, or a second signal during the drain).

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "admin/health.h"
#include "admin/probes.h"
#include "admin/prometheus_metrics.h"
#include "admin/readiness.h"
#include "common/result.h"
#include "conf/conf.h"
#include "corvane_version.h"
#include "journal/gate.h"
#include "journal/mysql_store.h"
#include "journal/recovery_loop.h"
#include "journal/status.h"
#include "ledger/mysql_ledger.h"
#include "ledger/probe.h"
#include "log/log.h"
#include "server/listener.h"
#include "server/service.h"
#include "server/termination.h"
#include "server/tuning.h"
#include "tracking/setup.h"
#include "tracking/status.h"
#include "transfer/metered.h"
#include "transfer/networks.h"
#include "transfer/node_set.h"
#include "transfer/pipeline.h"
#include "transfer/sealwright.h"

namespace corvane {

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:6667";
constexpr const char* kCompletionFlag = "--generate-bash-completion";
constexpr int kExitUnknownCommand = 3;

// The journal's part of the process, when it is on.
struct JournalParts {
  std::shared_ptr<journal::Store> store;  // metered when metrics are on
  std::shared_ptr<journal::Gate> gate;
  std::shared_ptr<journal::Recovery> recovery;
  std::unique_ptr<journal::RecoveryLoop> loop;
};

// How long recovery waits on a node for one answer.
constexpr std::chrono::seconds kRecoveryCallLimit{10};

void logRecovery(const journal::RecoveryReport& r) {
  if (r.released + r.succeeded + r.failed + r.rebroadcast + r.ledgerRows + r.left == 0) return;
  log::info(log::mainLog(), "journal recovery",
            {{"released", std::to_string(r.released)},
             {"succeeded", std::to_string(r.succeeded)},
             {"failed", std::to_string(r.failed)},
             {"rebroadcast", std::to_string(r.rebroadcast)},
             {"ledgerRows", std::to_string(r.ledgerRows)},
             {"left", std::to_string(r.left)}});
}

// Readiness over the parts a transfer needs: each chain's current node (as the node set's
// monitor last saw it), the database, Sealwright.
Result<std::shared_ptr<admin::Readiness>> readinessOf(
    const conf::Conf& settings, const std::shared_ptr<const transfer::NodeSet>& nodes) {
  auto database = ledger::makeDatabaseProbe(settings.Mysql);
  if (!database) return database.error();
  auto readiness = std::make_shared<admin::Readiness>();
  readiness->add("eth", [nodes] { return nodes->ethReady(); });
  readiness->add("tron", [nodes] { return nodes->tronReady(); });
  readiness->add("database", [probe = *database] { return probe->check(); });
  readiness->add("sealwright", admin::grpcReachable(settings.SealwrightAddr));
  return readiness;
}

// The start-up sequence of `run`: configuration, ledger (and journal), listener, node set,
// pipeline, recovery of what the journal holds open, service, then the admin listener and
// the health service when configured; each unit gets its settings here, as values. A
// failing step returns its error unchanged; nothing that already succeeded is undone. A
// termination signal while serving drains and ends the process here with status 0.
Status runAction(const std::string& listen, const std::string& config,
                 const std::optional<std::string>& adminListenFlag) {
  // Before any thread starts, so that only the watch receives the termination signals.
  server::TerminationWatch termination;
  server::tuneProcess();
  if (auto st = conf::initConfig(config); !st) return st;
  const conf::Conf settings = conf::conf();
  // The chain id and token contracts are checked before anything is opened.
  auto networks = transfer::networksFrom(settings);
  if (!networks) return networks.error();
  // The flag wins over the key; a malformed address ends start-up before anything opens.
  const std::string adminListen = adminListenFlag ? *adminListenFlag : settings.AdminListen;
  if (!adminListen.empty()) {
    if (auto address = admin::parseListenAddress(adminListen); !address) return address.error();
  }
  // Metrics are kept only for the admin listener to show; without it nothing is measured.
  std::shared_ptr<admin::PrometheusMetrics> prometheus;
  if (!adminListen.empty()) prometheus = std::make_shared<admin::PrometheusMetrics>();
  const std::shared_ptr<admin::Metrics> metrics = prometheus;

  // The ledger opens MySQL and brings the table up to date before the listener.
  auto ledger = ledger::openLedger(settings.Mysql);
  if (!ledger) return ledger.error();
  // The journal's table is brought up to date like the ledger's, but a failure ends
  // start-up: a journal that cannot be written must not guard transfers.
  std::shared_ptr<ledger::ConnectionPool> pool(*ledger, &(*ledger)->pool());
  auto ledgerRows = std::make_shared<journal::MysqlLedgerRows>(pool, *ledger);
  JournalParts journal;
  if (settings.Journal.Enabled) {
    auto store = journal::openStore(pool);
    if (!store) return Error("transfer journal: " + store.error().message());
    journal.store = transfer::meter(std::shared_ptr<journal::Store>(*store), metrics);
    journal.gate = std::make_shared<journal::Gate>(journal.store);
    if (prometheus) prometheus->setJournalSource(transfer::journalSource(pool));
  }

  // The listener comes before anything that contacts a chain node.
  auto listener = server::Listener::open(listen);
  if (!listener) return listener.error();
  log::info(log::mainLog(), "grpc server Listing on: " + listen);

  ::grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  admin::prepareHealthService(builder, settings.GrpcHealth);
  server::tuneServer(builder);

  // The best node of each chain, then the monitor.
  transfer::NodeOptions nodeOptions;
  nodeOptions.ethChainId = networks->ethChainId;
  nodeOptions.ethBatch = settings.EthBatch;
  nodeOptions.metrics = metrics.get();
  auto nodes = transfer::openNodeSet(settings.EthRpcAddrs, settings.TronRpcAddrs, nodeOptions);
  if (!nodes) return nodes.error();
  // Start-up ends on this failure; the node set chosen above is simply dropped.
  auto sealwright = transfer::newSealwrightClient(settings.SealwrightAddr);
  if (!sealwright) return sealwright.error();
  // Managed nonces and receipt tracking, each only when configured; the tracker runs
  // until the server ends.
  auto tracked = tracking::start(settings, *ledger, *nodes, *sealwright);
  if (!tracked) return tracked.error();
  auto chains = transfer::chainsOver(*nodes, networks->ethChainIdOrMainnet(), tracked->extras);
  auto pipeline = std::make_shared<const transfer::Pipeline>(
      transfer::meter(chains, metrics), transfer::meter(*sealwright, metrics),
      transfer::meter(*ledger, metrics), networks->assets, journal.gate, tracked->extras.heldNonce);

  // What a crash or a lost connection left open is resolved before the first call, then
  // every RecoverEvery seconds.
  if (journal.gate) {
    auto gate = journal.gate;
    journal.recovery = std::make_shared<journal::Recovery>(
        journal.store, transfer::chainViewOver(chains, kRecoveryCallLimit), ledgerRows,
        [gate](const journal::Entry& e) { return gate->busy(e); }, tracked->recovered);
    auto report = journal.recovery->runOnce(settings.Journal.RecoverAfter);
    if (!report) return Error("transfer journal: recovery: " + report.error().message());
    logRecovery(*report);
    if (settings.Journal.RecoverEvery > 0) {
      journal.loop = std::make_unique<journal::RecoveryLoop>(
          journal.recovery, std::chrono::seconds(settings.Journal.RecoverEvery),
          settings.Journal.RecoverAfter);
      journal.loop->start();
    }
  }

  journal::Store* store = journal.store.get();
  server::Corvane service(
      [pipeline](const Context& ctx, const transfer::CheckedTransfer& t) {
        return pipeline->transfer(ctx, t);
      },
      [store, ledgerRows, tracks = tracked->store](const ::service::GetTransferRequest& req) {
        auto resp = journal::lookupTransfer(store, *ledgerRows, req);
        if (tracks) tracking::addTracking(*tracks, resp);
        return resp;
      },
      metrics);

  std::shared_ptr<admin::Readiness> readiness;
  if (!adminListen.empty() || settings.GrpcHealth) {
    auto made = readinessOf(settings, *nodes);
    if (!made) return made.error();
    readiness = std::move(*made);
  }

  auto registered = server::registerCorvane(builder, &service);
  std::unique_ptr<::grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer) return fail("grpc server failed to start");

  std::unique_ptr<admin::HealthPublisher> health;
  if (settings.GrpcHealth) {
    health = std::make_unique<admin::HealthPublisher>(*grpcServer, readiness,
                                                      admin::HealthOptions{{"service.Corvane"}});
  }
  std::unique_ptr<admin::AdminServer> adminServer;
  if (!adminListen.empty()) {
    auto started = admin::AdminServer::start({adminListen}, prometheus->collectables(), readiness);
    if (!started) return started.error();
    adminServer = std::move(*started);
    log::info(log::mainLog(), "admin listener on " + adminServer->boundAddress());
  }

  // The first termination signal turns /readyz and the health status to not ready for
  // good, shuts the listening socket (new connections are refused), which ends the serving
  // loop, and begins the server's shutdown (new calls on open connections are refused);
  // the calls in flight are waited for below.
  server::Listener* accepting = listener->get();
  auto serverDrain = std::make_shared<server::ServerDrain>(
      *grpcServer, std::chrono::seconds(settings.DrainSeconds));
  termination.armDrain([accepting, serverDrain, readiness, publisher = health.get()](int) {
    if (readiness) readiness->setDraining();
    if (publisher) publisher->drain();
    accepting->shutdown();
    serverDrain->begin();
  });
  Error err = (*listener)->serve(*grpcServer);
  if (!termination.draining()) {
    // The server goes with this frame: a signal from now on ends the process at once.
    termination.armDrain(nullptr);
    log::error(log::mainLog(), err.message());
    return err;
  }
  serverDrain->wait();
  // Leaving without destructors, as after a failed start-up: nothing may hold up the end
  // (a recovery pass cut short is resumed by the next start-up).
  std::fflush(nullptr);
  std::_Exit(0);
}

// Protobuf reports on its own what it refuses while decoding a request (a text field
// that is not UTF-8). That is caller input, already answered with status Internal, and a
// failed call writes no log entry: a misbehaving caller must not be able to fill the
// log. Its other warnings would be about our own messages, which we keep valid, and we
// log nothing below info, so they are dropped too. Only a fatal report, which ends the
// process, is kept.
void protobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  if (level != google::protobuf::LOGLEVEL_FATAL) return;
  log::error(log::mainLog(), message, {}, log::Where{file, line});
}

// CLI11 takes long names only after two dashes; the single-dash forms of our own long
// flags (-listen X, -config=X, -help) are rewritten before parsing. Nothing after "--".
std::vector<std::string> normalizeFlags(std::vector<std::string> args) {
  for (auto& a : args) {
    if (a == "--") break;
    for (const char* name : {"-listen", "-config", "-admin-listen", "-help"}) {
      std::string_view v(a), n(name);
      if (v.substr(0, n.size()) == n && (v.size() == n.size() || v[n.size()] == '=')) {
        a.insert(a.begin(), '-');
        break;
      }
    }
  }
  return args;
}

// Candidates for the word after `words`, one per line (contrib/corvane-completion.bash).
void printCompletions(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cout << "run\nhelp\nh\n";
  } else if (words.front() == "run") {
    std::cout << "--listen\n--config\n--admin-listen\n--help\n";
  } else if (words.front() == "help" || words.front() == "h") {
    if (words.size() == 1) std::cout << "run\nhelp\n";
  }
}

// CLI11's App::help() shows the parsed subcommand's help instead once one was parsed;
// the formatter shows exactly the one asked for.
std::string helpOf(const CLI::App& app, const std::string& parent = "") {
  std::string name = parent.empty() ? app.get_name() : parent + " " + app.get_name();
  return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

int unknownTopic(const std::string& name) {
  std::cerr << "No help topic for '" << name << "'\n";
  return kExitUnknownCommand;
}

int usageError(const std::string& shownHelp, const std::string& error) {
  std::cout << "Incorrect Usage: " << error << "\n\n" << shownHelp << std::flush;
  std::cerr << "ERROR: " << error << "\n\n";
  return 1;
}

int runApp(std::vector<std::string> args) {
  if (!args.empty() && args.back() == kCompletionFlag) {
    args.pop_back();
    printCompletions(args);
    return 0;
  }

  CLI::App app("eth and tron wallet service", "corvane");
  app.set_help_flag("-h,--help", "show help");
  app.set_version_flag("--version", std::string("corvane version ") + kVersion, "show the version");
  app.require_subcommand(0, 1);

  std::string listen = kDefaultListen;
  std::string config;
  CLI::App* run = app.add_subcommand("run", "run corvane process");
  run->set_help_flag("-h,--help", "show help");
  // A repeated flag takes its last value, so wrappers can append overrides.
  run->add_option("--listen", listen,
                  "host address and port on which the service listens (host:port; an empty "
                  "host listens on all interfaces)")
      ->default_str(kDefaultListen)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  run->add_option("--config", config, "config file path")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string adminListen;
  CLI::Option* adminFlag =
      run->add_option("--admin-listen", adminListen,
                      "address (IPv4 host:port) of the admin HTTP listener for /metrics, /healthz "
                      "and /readyz; overrides the adminlisten key (default: off)")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::vector<std::string> topic;
  CLI::App* help = app.add_subcommand("help", "show the commands, or the help of one command");
  help->alias("h");
  help->add_option("command", topic, "command to show the help of");

  // A first word that names no command is a help topic that does not exist.
  if (!args.empty() && !args.front().empty() && args.front().front() != '-' &&
      args.front() != "run" && args.front() != "help" && args.front() != "h") {
    return unknownTopic(args.front());
  }

  std::vector<std::string> reversed = normalizeFlags(args);
  std::reverse(reversed.begin(), reversed.end());
  const std::string shown =
      (!args.empty() && args.front() == "run") ? helpOf(*run, "corvane") : helpOf(app);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << shown << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n' << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    return usageError(shown, e.what());
  }

  if (help->parsed()) {
    if (topic.empty()) {
      std::cout << helpOf(app) << std::flush;
      return 0;
    }
    if (topic.front() == "run") {
      std::cout << helpOf(*run, "corvane") << std::flush;
      return 0;
    }
    if (topic.front() == "help" || topic.front() == "h") {
      std::cout << helpOf(*help, "corvane") << std::flush;
      return 0;
    }
    return unknownTopic(topic.front());
  }
  if (!run->parsed()) {
    std::cout << helpOf(app) << std::flush;
    return 0;
  }

  std::optional<std::string> adminListenFlag;
  if (adminFlag->count() > 0) adminListenFlag = adminListen;
  if (auto st = runAction(listen, config, adminListenFlag); !st) {
    std::fprintf(stderr, "ERROR: %s\n\n", st.error().message().c_str());
    // Nothing is undone: leaving without destructors means no wait for calls in flight,
    // the node monitor or the ledger's connections, so a failed process never hangs.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}

}  // namespace

}  // namespace corvane

int main(int argc, char** argv) {
  corvane::log::setAllLevels(corvane::log::Level::Info);
  google::protobuf::SetLogHandler(corvane::protobufLog);
  corvane::conf::setProgramName(argc > 0 ? argv[0] : "");
  return corvane::runApp(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
