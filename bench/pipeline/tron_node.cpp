// An instant TRON Wallet node for the pipeline benchmark: the four calls Corvane makes,
// each answered at once. What it builds is exactly the requested contract (Corvane checks
// that), with the txid as SHA-256 of raw_data; every broadcast is accepted. No state, no
// signature check: the benchmark measures Corvane, not a chain.
//
//   corvane-bench-tronnode [--listen 127.0.0.1:0] [--trace FILE]

#include <cryptopp/sha.h>
#include <grpcpp/grpcpp.h>

#include <chrono>

#include "grpc_peer.h"
#include "peer_common.h"
#include "tron/api.grpc.pb.h"

namespace corvane::bench {
namespace {

// Returns the 32 raw digest bytes, not hex text; build() puts them into the txid field as they
// are.
std::string sha256(const std::string& data) {
  std::string out(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(out.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(data.data()),
                                     data.size());
  return out;
}

// Milliseconds since the Unix epoch from the system clock, not the steady one, because the value
// goes into a transaction as a calendar time.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Handlers may run at the same time on several gRPC threads. They share nothing but the trace, and
// each answer is built wholly in the caller's own response message.
class Wallet final : public protocol::Wallet::Service {
 public:
  explicit Wallet(Trace& trace) : trace_(trace) {}

  grpc::Status GetNodeInfo(grpc::ServerContext*, const protocol::EmptyMessage*,
                           protocol::NodeInfo* resp) override {
    // Taken before any work and paired with a second reading once the response is filled, so the
    // trace covers the handler's body but not gRPC's own reading and writing of messages.
    const auto arrive = monoNs();
    // The ID is 64 hex digits: the block number in the first 16 (60000000 is 0x3938700), then 48
    // of 'a'. build() refers to this same block, so a new number or filler here has to be changed
    // there too.
    resp->set_block("Num:60000000,ID:0000000003938700" + std::string(48, 'a'));
    trace_.record("GetNodeInfo", arrive, monoNs());
    return grpc::Status::OK;
  }

  grpc::Status CreateTransaction2(grpc::ServerContext*, const protocol::TransferContract* req,
                                  protocol::TransactionExtention* resp) override {
    const auto arrive = monoNs();
    build(protocol::Transaction::Contract::TransferContract,
          "type.googleapis.com/protocol.TransferContract", req->SerializeAsString(), resp);
    trace_.record("CreateTransaction2", arrive, monoNs());
    return grpc::Status::OK;
  }

  grpc::Status TriggerContract(grpc::ServerContext*, const protocol::TriggerSmartContract* req,
                               protocol::TransactionExtention* resp) override {
    const auto arrive = monoNs();
    // The contract call is not run: the request is wrapped as a contract just as a plain transfer
    // is, and only the type and its URL differ.
    build(protocol::Transaction::Contract::TriggerSmartContract,
          "type.googleapis.com/protocol.TriggerSmartContract", req->SerializeAsString(), resp);
    trace_.record("TriggerContract", arrive, monoNs());
    return grpc::Status::OK;
  }

  grpc::Status BroadcastTransaction(grpc::ServerContext*, const protocol::Transaction*,
                                    protocol::Return* resp) override {
    const auto arrive = monoNs();
    resp->set_result(true);
    resp->set_code(protocol::Return::SUCCESS);
    trace_.record("BroadcastTransaction", arrive, monoNs());
    return grpc::Status::OK;
  }

 private:
  // The type and typeUrl must name the same message, the one whose serialized bytes are in
  // parameter, since a reader picks the parser by them.
  static void build(protocol::Transaction::Contract::ContractType type, const char* typeUrl,
                    std::string parameter, protocol::TransactionExtention* resp) {
    auto* raw = resp->mutable_transaction()->mutable_raw_data();
    // The low two bytes of block number 0x3938700, with the hash below being bytes 8 to 15 of its
    // ID, all 0xaa. The explicit length keeps the trailing zero byte, which a plain C string would
    // lose.
    raw->set_ref_block_bytes(std::string("\x87\x00", 2));
    raw->set_ref_block_hash(std::string(8, '\xaa'));
    // Read once, so that the expiration is exactly 60 seconds after the timestamp.
    const std::int64_t now = nowMs();
    raw->set_expiration(now + 60'000);
    raw->set_timestamp(now);
    auto* contract = raw->add_contract();
    contract->set_type(type);
    contract->mutable_parameter()->set_type_url(typeUrl);
    contract->mutable_parameter()->set_value(std::move(parameter));
    // Must stay after the last change to raw: the txid covers every field of it, and one set later
    // would leave the two disagreeing.
    resp->set_txid(sha256(raw->SerializeAsString()));
    resp->mutable_result()->set_result(true);
  }

  Trace& trace_;
};

int run(int argc, char** argv) {
  const std::string listen = argOf(argc, argv, "--listen", "127.0.0.1:0");
  Trace trace(argOf(argc, argv, "--trace", ""));
  // The callback holds trace by reference on a detached thread. _exit runs no destructors and
  // flushes no stdio buffers, so anything the trace is to leave behind has to be written by
  // dump().
  auto signals = signalThread([&] { trace.dump("tron"); }, [] { _exit(0); });
  signals.detach();
  Wallet wallet(trace);
  return serveGrpc("tronnode", listen, wallet);
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::run(argc, argv); }
