// A Sealwright for the pipeline benchmark that signs for real: the development signer's
// logic (tools/devsigner) over the well-known test phrase, without its per-call log
// lines, on gRPC's multi-threaded synchronous server.
//
//   corvane-bench-sealwright --keystore FILE [--listen 127.0.0.1:0] [--trace FILE]
//                            [--capture DIR]
//
// Prints "eth ADDRESS", "tron ADDRESS" (the first key of each network) and then
// "listening on HOST:PORT". With --capture it writes the first exchange text it is asked
// to sign on each network to DIR/eth.tx and DIR/tron.tx, so that the benchmark's floor
// can send the very same bytes.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <fstream>

#include "grpc_peer.h"
#include "log/log.h"
#include "peer_common.h"
#include "sealwright.grpc.pb.h"
#include "signer.h"

namespace corvane::bench {
namespace {

constexpr const char* kPhrase = "test test test test test test test test test test test junk";

class Service final : public ::service::Sealwright::Service {
 public:
  Service(devsigner::Signer& signer, Trace& trace, std::string capture)
      : signer_(signer), trace_(trace), capture_(std::move(capture)) {}

  grpc::Status GetIndex(grpc::ServerContext*, const ::service::GetIndexRequest* req,
                        ::service::KeyResponse* resp) override {
    const auto arrive = monoNs();
    *resp = signer_.GetIndex(*req);
    trace_.record("GetIndex", arrive, monoNs());
    return grpc::Status::OK;
  }

  grpc::Status Sign(grpc::ServerContext*, const ::service::SignRequest* req,
                    ::service::SignResponse* resp) override {
    const auto arrive = monoNs();
    if (!capture_.empty()) keep(*req);
    *resp = signer_.Sign(*req);
    trace_.record("Sign", arrive, monoNs());
    return grpc::Status::OK;
  }

 private:
  void keep(const ::service::SignRequest& req) {
    std::atomic<bool>& done = req.network() == "eth" ? ethKept_ : tronKept_;
    if (done.exchange(true)) return;
    std::string path = capture_ + "/" + req.network() + ".tx";
    std::ofstream(path + ".tmp") << req.tx();
    std::rename((path + ".tmp").c_str(), path.c_str());
  }

  devsigner::Signer& signer_;
  Trace& trace_;
  std::string capture_;
  std::atomic<bool> ethKept_{false};
  std::atomic<bool> tronKept_{false};
};

int run(int argc, char** argv) {
  const std::string listen = argOf(argc, argv, "--listen", "127.0.0.1:0");
  const std::string keystore = argOf(argc, argv, "--keystore", "");
  if (keystore.empty()) {
    std::fprintf(stderr, "sealwright: --keystore FILE is required\n");
    return 2;
  }
  Trace trace(argOf(argc, argv, "--trace", ""));
  auto signals = signalThread([&] { trace.dump("sealwright"); }, [] { _exit(0); });
  signals.detach();
  // The signer's own per-call lines would cost more than the signing itself.
  log::setAllLevels(log::Level::Error);

  auto opened = devsigner::Signer::open(keystore);
  if (!opened) {
    std::fprintf(stderr, "sealwright: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& signer = **opened;
  if (auto st = signer.importMnemonic("bench", kPhrase, 1); !st) {
    std::fprintf(stderr, "sealwright: %s\n", st.error().message().c_str());
    return 1;
  }
  for (const char* network : {"eth", "tron"}) {
    ::service::GetAddressRequest req;
    req.set_name("bench");
    req.set_network(network);
    req.set_index(0);
    auto key = signer.GetAddress(req);
    std::printf("%s %s\n", network, key.address().c_str());
  }

  Service service(signer, trace, argOf(argc, argv, "--capture", ""));
  return serveGrpc("sealwright", listen, service);
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::run(argc, argv); }
