/*
 * Talks to a TRON node over gRPC and checks node addresses before they are dialled. openTronClient
 * validates the target, creates a channel and wraps its stub in a client. Each request method
 * takes its own reference to the stub and passes it to one helper, which sets the deadline and
 * turns a failed status into an error. close takes the stub away under the mutex that guards it,
 * so later calls fail at once while running ones finish on the reference they hold.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cctype>
#include <utility>

#include "chain/tron/grpc_client.h"
#include "common/grpc_status.h"
#include "common/host_port.h"

namespace corvane::tron {

// Used when openTronClient is given an empty address.
const std::string kDefaultTronEndpoint = "grpc.trongrid.io:50051";

namespace {

// One unary call under a fresh deadline. The ClientContext is made here and nowhere
// else, so no caller's deadline, cancellation or metadata reaches the node.
template <class Reply, class Request, class Call>
Result<Reply> unary(const std::shared_ptr<protocol::Wallet::StubInterface>& stub,
                    std::chrono::milliseconds perCall, const Request& request, Call call) {
  // A null stub is the mark of a closed client. The caller's temporary shared pointer lives until
  // this function returns, so a close during the call cannot destroy the stub in use.
  if (!stub) return fail(std::string(kTronClientClosedText));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + perCall);
  Reply reply;
  // `call` is a pointer to a member of the stub interface, which lets one helper serve all the
  // request types and any implementation of that interface.
  grpc::Status status = ((*stub).*call)(&ctx, request, &reply);
  // Covers failures of the call itself. A refusal that the node writes into its reply comes back
  // as a successful result, for the caller to inspect.
  if (!status.ok()) return rpcError(status);
  return reply;
}

// Accepts names and dotted IPv4 addresses alike. 253 is the longest DNS name in text form, and
// underscores are allowed although strict host names exclude them.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-') return false;
  for (char c : s) {
    // The character functions are undefined for negative values, which a plain char can hold.
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// Screens length and characters and leaves real parsing to gRPC. The shortest IPv6 address, "::",
// has two characters; dots allow forms such as ::ffff:10.0.0.1.
bool isIpv6Literal(std::string_view s) {
  if (s.size() < 2) return false;
  for (char c : s) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  return true;
}

}  // namespace

Status checkTronTarget(std::string_view address) {
  if (address.empty()) return fail("tron node address is empty");
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    // Refuses everything up to and including the space, and DEL.
    if (u <= 0x20 || u == 0x7f) {
      return fail("tron node address holds whitespace or a control character");
    }
  }
  // These prefixes are gRPC's own target syntax, so what follows them is passed on without the
  // host and port checks below. A bare "dns:" is refused because nothing follows it.
  for (std::string_view scheme : {"dns:", "ipv4:", "ipv6:", "unix:", "unix-abstract:"}) {
    if (address.starts_with(scheme)) {
      if (address.size() == scheme.size()) return fail("tron node address names no target");
      return {};
    }
  }
  // The host check would refuse '@' in a name as well; testing it first gives an error that names
  // the cause.
  if (address.find('@') != std::string_view::npos) {
    return fail("tron node address must be host:port (user-info is not supported)");
  }
  const HostPort hp = splitHostPort(address);
  // A bracketed host, as in [::1]:50051, is judged as IPv6 and anything else as a host name.
  if (hp.bracketed) {
    if (hp.unclosed) return fail("tron node address must be host:port");
    if (!isIpv6Literal(hp.host)) return fail("tron node address has a malformed IPv6 host");
    if (hp.strayAfterBracket) return fail("tron node address must be host:port");
  } else if (!isHostName(hp.host)) {
    return fail("tron node address has a malformed host");
  }
  // Without a port gRPC dials its default one; a node that is not there fails its height
  // call like any other.
  if (!hp.port) return {};
  if (!readPort(*hp.port)) return fail("tron node address has no valid port (1-65535)");
  return {};
}

// Takes the stub interface, not a channel, so any implementation can be supplied. A null stub
// gives a client that behaves as closed.
GrpcTronClient::GrpcTronClient(std::shared_ptr<protocol::Wallet::StubInterface> stub,
                               std::chrono::milliseconds perCall)
    : stub_(std::move(stub)), perCall_(perCall) {}

// Copies the pointer under the lock and lets go before the call, so a slow node blocks neither
// close nor other calls.
std::shared_ptr<protocol::Wallet::StubInterface> GrpcTronClient::stub() const {
  std::lock_guard lock(mu_);
  return stub_;
}

Result<protocol::NodeInfo> GrpcTronClient::getNodeInfo() {
  return unary<protocol::NodeInfo>(stub(), perCall_, protocol::EmptyMessage{},
                                   &protocol::Wallet::StubInterface::GetNodeInfo);
}

Result<protocol::TransactionExtention> GrpcTronClient::createTransaction2(
    const protocol::TransferContract& contract) {
  return unary<protocol::TransactionExtention>(
      stub(), perCall_, contract, &protocol::Wallet::StubInterface::CreateTransaction2);
}

Result<protocol::TransactionExtention> GrpcTronClient::triggerContract(
    const protocol::TriggerSmartContract& contract) {
  return unary<protocol::TransactionExtention>(stub(), perCall_, contract,
                                               &protocol::Wallet::StubInterface::TriggerContract);
}

Result<protocol::Return> GrpcTronClient::broadcastTransaction(const protocol::Transaction& tx) {
  return unary<protocol::Return>(stub(), perCall_, tx,
                                 &protocol::Wallet::StubInterface::BroadcastTransaction);
}

Result<protocol::TransactionInfo> GrpcTronClient::getTransactionInfoById(const Bytes& txid) {
  protocol::BytesMessage req;
  // The request carries the raw id bytes, not their hex text.
  req.set_value(std::string(txid.begin(), txid.end()));
  return unary<protocol::TransactionInfo>(stub(), perCall_, req,
                                          &protocol::Wallet::StubInterface::GetTransactionInfoById);
}

Result<protocol::BlockExtention> GrpcTronClient::getNowBlock() {
  return unary<protocol::BlockExtention>(stub(), perCall_, protocol::EmptyMessage(),
                                         &protocol::Wallet::StubInterface::GetNowBlock2);
}

// Defaults in the base class: a client that does not override these two reports them as
// unsupported. GrpcTronClient overrides both.
Result<protocol::TransactionInfo> TronClient::getTransactionInfoById(const Bytes&) {
  return fail("GetTransactionInfoById is not supported by this client");
}
Result<protocol::BlockExtention> TronClient::getNowBlock() {
  return fail("GetNowBlock2 is not supported by this client");
}

Result<protocol::Transaction> GrpcTronClient::getTransactionById(const Bytes& txid) {
  protocol::BytesMessage req;
  req.set_value(std::string(txid.begin(), txid.end()));
  return unary<protocol::Transaction>(stub(), perCall_, req,
                                      &protocol::Wallet::StubInterface::GetTransactionById);
}

void GrpcTronClient::close() {
  std::shared_ptr<protocol::Wallet::StubInterface> released;
  {
    std::lock_guard lock(mu_);
    // Leaves the member null, so a second close finds nothing to release and does no harm. Calls
    // already running are not cancelled.
    released.swap(stub_);
  }
  // `released` drops here, outside the lock; the channel goes with the last in-flight
  // call that still holds it.
}

Result<std::shared_ptr<TronClient>> openTronClient(const std::string& address,
                                                   std::chrono::milliseconds perCall) {
  const std::string& target = address.empty() ? kDefaultTronEndpoint : address;
  // Checked first because gRPC does not report a malformed target when the channel is created; the
  // error would otherwise show up only at the first call.
  if (Status ok = checkTronTarget(target); !ok) return ok.error();
  grpc::ChannelArguments args;
  // A connection of our own: closing this client must not keep, or tear down, a
  // connection another client of the same node uses.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return fail("tron node address: cannot create a channel");
  // Start connecting in the background; calls wait for it within their own deadline.
  channel->GetState(/*try_to_connect=*/true);
  // The stub holds the channel, so the client needs no channel member of its own.
  std::shared_ptr<protocol::Wallet::StubInterface> stub = protocol::Wallet::NewStub(channel);
  return std::shared_ptr<TronClient>(std::make_shared<GrpcTronClient>(std::move(stub), perCall));
}

}  // namespace corvane::tron
