#pragma once
// The node set: the current Ethereum and TRON node clients, chosen at start-up and
// re-checked by a monitor thread. Each chain has its slot (client and recorded height);
// a slot's lock is held only to copy or swap them, never across a network call, a node
// selection or the closing of a client. A replaced client is closed after the swap and
// stays alive (failing its calls) until the last transfer holding it lets go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/metrics.h"
#include "chain/eth/client.h"
#include "chain/eth/select.h"
#include "chain/tron/client.h"
#include "chain/tron/select.h"
#include "common/result.h"
#include "transfer/node_slot.h"

namespace corvane::transfer {

using EthSelector =
    std::function<Result<eth::EthNodeChoice>(const std::vector<std::string>& addrs)>;
using TronSelector =
    std::function<Result<tron::TronNodeChoice>(const std::vector<std::string>& addrs)>;

// Production uses the defaults; tests shorten the period and put fakes in place of the
// node selections.
struct NodeOptions {
  std::chrono::milliseconds period{60000};
  std::chrono::milliseconds ethHeightTimeout{5000};
  EthSelector selectEth;    // empty: eth::getBestEthNode with ethChainId
  TronSelector selectTron;  // empty: tron::getBestTronNode
  // Set: the default Ethereum selection leaves out every node whose eth_chainId differs.
  std::optional<std::uint64_t> ethChainId;
  // The default Ethereum selection's clients send a build's reads as one batch.
  bool ethBatch = false;
  // Told of each chain's node in use and its height, node switches and failed
  // selections; null reports nothing. Must outlive the node set.
  admin::Metrics* metrics = nullptr;
};

// What the node set knows of one chain's node beyond its client: the masked address of
// the node in use and whether the last check found a usable node. Safe from any thread.
class NodeView {
 public:
  NodeView(std::string chain, admin::Metrics& metrics)
      : chain_(std::move(chain)), metrics_(metrics) {}

  // A node was chosen (at start-up, or by the monitor when `switched`) at `height`.
  void chosen(std::string maskedAddress, double height, bool switched);
  // The node in use answered the check with `height`.
  void answered(double height);
  // The check failed and no other node could be chosen.
  void lost();

  // Ready while the last check (or the start-up selection) found a usable node.
  [[nodiscard]] Status ready() const;
  std::string node() const;

 private:
  const std::string chain_;
  admin::Metrics& metrics_;
  mutable std::mutex mu_;
  std::string node_;     // guarded by mu_
  bool current_ = true;  // guarded by mu_
};

class NodeSet {
 public:
  NodeSet(std::vector<std::string> ethRpcAddrs, eth::EthNodeChoice eth,
          std::vector<std::string> tronRpcAddrs, tron::TronNodeChoice tron,
          NodeOptions options = {});
  // Stops and joins the monitor thread. The service never does this; tests do.
  ~NodeSet();
  NodeSet(const NodeSet&) = delete;
  NodeSet& operator=(const NodeSet&) = delete;

  std::shared_ptr<eth::EthClient> currentEthClient() const { return eth_.current(); }
  std::shared_ptr<tron::TronClient> currentTronClient() const { return tron_.current(); }
  std::uint64_t ethBlockNumberRecorded() const { return eth_.recorded(); }
  std::int64_t tronBlockNumberRecorded() const { return tron_.recorded(); }

  // Whether each chain has a usable current node, as the last check saw it (its reason
  // names no address), and the masked address of the node in use.
  [[nodiscard]] Status ethReady() const { return ethView_.ready(); }
  [[nodiscard]] Status tronReady() const { return tronView_.ready(); }
  std::string ethNode() const { return ethView_.node(); }
  std::string tronNode() const { return tronView_.node(); }

  // Health checks, one after the other on the monitor thread. Each returns the height
  // recorded for the chain's node after the check, or 0 when the node failed (or fell
  // behind) and no replacement could be chosen.
  std::uint64_t keepEthClientConnect();
  std::int64_t keepTronClientConnect();

  // Starts the monitor thread (once). Its first pass runs one period after this call.
  void startMonitor();
  // Ends the monitor thread and waits for it; a pass in progress finishes first.
  void stop();

 private:
  // The monitor thread's body: a pass every period until stop(). Ticks that fall due
  // during a pass are held up to one: an overrunning pass is followed at once by the
  // next, then the period goes on; never a burst.
  void monitor();

  const std::vector<std::string> ethRpcAddrs_;
  const std::vector<std::string> tronRpcAddrs_;
  const NodeOptions options_;

  NodeSlot<eth::EthClient, std::uint64_t> eth_;
  NodeSlot<tron::TronClient, std::int64_t> tron_;
  NodeView ethView_;
  NodeView tronView_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread monitorThread_;
};

// The monitor's next tick after a pass that began at the tick DUE and ended at NOW: the
// next one on the grid DUE + k * PERIOD when the pass ended before it, otherwise the
// latest tick already due (held, so the next pass starts at once; earlier ones dropped).
[[nodiscard]] std::chrono::steady_clock::time_point nextMonitorTick(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
    std::chrono::milliseconds period);

// Chooses the best Ethereum node, then the best TRON node (either error returned
// unchanged), and starts the monitor.
[[nodiscard]] Result<std::shared_ptr<NodeSet>> openNodeSet(
    const std::vector<std::string>& ethRpcAddrs, const std::vector<std::string>& tronRpcAddrs,
    NodeOptions options = {});

}  // namespace corvane::transfer
