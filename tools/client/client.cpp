/*
 * Parses the command line, makes the one call it asks for and prints the answer. Both subcommands
 * share the variables for address, JSON flag and timeout; after parsing, control goes either to
 * runStatus with a filled query or on to the Transfer call made here. Answers and requested help
 * go to out, usage and call errors to err.
 */
#include "client.h"

#include <CLI/CLI.hpp>
#include <ostream>
#include <sstream>

#include "call.h"
#include "status.h"

namespace corvane::client {

std::string humanText(const ::service::TransferResponse& resp) {
  const auto& req = resp.req();
  std::ostringstream o;
  // Empty fields are printed too. Values line up within each block: the longest label, "network:"
  // with 8 characters, sets the width to 9, and the request's lines are indented by 2 more.
  o << "code:    " << resp.code() << "\n"
    << "msg:     " << resp.msg() << "\n"
    << "txHash:  " << resp.txhash() << "\n"
    << "req:\n"
    << "  id:      " << req.id() << "\n"
    << "  network: " << req.network() << "\n"
    << "  coin:    " << req.coin() << "\n"
    << "  from:    " << req.from() << "\n"
    << "  to:      " << req.to() << "\n"
    << "  amount:  " << req.amount() << "\n";
  return o.str();
}

std::string jsonText(const ::service::TransferResponse& resp) {
  return jsonOf(resp, /*protoNames=*/false);
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Sends one Transfer to a Corvane service and prints the answer", "corvane-client"};
  // Exactly one subcommand must be given, so both can bind the same addr, json and timeoutSeconds.
  app.require_subcommand(1);
  auto* transfer = app.add_subcommand("transfer", "send one transfer");
  std::string addr, id;
  ::service::TransferRequest req;
  std::string network, coin, from, to, amount;
  bool json = false;
  // Set before the options are added, since capture_default_str takes the value for the help text
  // at that moment.
  double timeoutSeconds = 60;
  transfer->add_option("--addr", addr, "Corvane's address, HOST:PORT")->required();
  transfer->add_option("--network", network, "eth or tron")->required();
  transfer->add_option("--coin", coin, "eth, trx, usdt or usdc")->required();
  transfer->add_option("--from", from, "sender address")->required();
  transfer->add_option("--to", to, "recipient address")->required();
  transfer->add_option("--amount", amount, "amount in the coin's smallest unit")->required();
  transfer->add_option("--id", id, "the caller's identifier of this transfer");
  transfer->add_flag("--json", json, "print the answer as JSON");
  transfer->add_option("--timeout", timeoutSeconds, "seconds to wait for the answer")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  auto* statusCmd = app.add_subcommand("status", "show what became of one transfer");
  ::service::GetTransferRequest query;
  std::string queryId, queryHash;
  statusCmd->add_option("--addr", addr, "Corvane's address, HOST:PORT")->required();
  auto* byId = statusCmd->add_option("--id", queryId, "the transfer's id");
  auto* byHash = statusCmd->add_option("--hash", queryHash, "the transfer's transaction hash");
  byId->excludes(byHash);
  statusCmd->add_flag("--json", json, "print the answer as JSON");
  statusCmd->add_option("--timeout", timeoutSeconds, "seconds to wait for the answer")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  try {
    // Help requests arrive as exceptions derived from ParseError, so their handlers have to come
    // before the general one, or help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    err << "corvane-client: " << e.what() << "\n\n" << app.help();
    return kExitUsage;
  }

  if (statusCmd->parsed()) {
    // excludes rules out giving both options but not giving neither, so that case is caught here.
    if (byId->count() + byHash->count() == 0) {
      err << "corvane-client: status needs --id or --hash\n\n" << statusCmd->help();
      return kExitUsage;
    }
    query.set_id(queryId);
    query.set_txhash(queryHash);
    return runStatus(addr, query, json, timeoutSeconds, out, err);
  }

  req.set_id(id);
  req.set_network(network);
  req.set_coin(coin);
  req.set_from(from);
  req.set_to(to);
  req.set_amount(amount);

  auto resp = callCorvane(addr, timeoutSeconds, &::service::Corvane::Stub::Transfer, req, err);
  if (!resp) return kExitFailure;
  out << (json ? jsonText(*resp) + "\n" : humanText(*resp));
  // A refusal is still an answer and has been printed in full; only the exit status sets it apart.
  return resp->code() == "200" ? kExitSuccess : kExitFailure;
}

}  // namespace corvane::client
