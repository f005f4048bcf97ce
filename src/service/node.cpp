/*
 * Holds the current client of each chain with the height recorded when it was chosen, and replaces
 * a client that stops answering or falls behind that height. NewNode picks both first clients and
 * starts the monitor thread, which repeats the two keep...Connect checks until stop is called. Two
 * mutexes split the state: mu_ guards the clients and heights, stopMu_ the stop flag. Node queries
 * and closing run outside mu_, so a caller fetching a client does not wait for the network.
 */
#include "service/node.h"

#include <utility>

#include "common/context.h"
#include "log/log.h"

namespace corvane::server {

namespace {

EthSelector ethSelectorOr(const EthSelector& s) {
  if (s) return s;
  return [](const std::vector<std::string>& addrs) { return eth::getBestEthNode(addrs); };
}

TronSelector tronSelectorOr(const TronSelector& s) {
  if (s) return s;
  return [](const std::vector<std::string>& addrs) { return tron::getBestTronNode(addrs); };
}

// Calling an empty std::function throws, so empty selectors are filled in before use. Applying
// this twice, as NewNode and the constructor do, changes nothing more.
NodeOptions withDefaults(NodeOptions o) {
  o.selectEth = ethSelectorOr(o.selectEth);
  o.selectTron = tronSelectorOr(o.selectTron);
  return o;
}

}  // namespace

Node::Node(std::vector<std::string> ethRpcAddrs, eth::EthNodeChoice eth,
           std::vector<std::string> tronRpcAddrs, tron::TronNodeChoice tron, NodeOptions options)
    : ethRpcAddrs_(std::move(ethRpcAddrs)),
      tronRpcAddrs_(std::move(tronRpcAddrs)),
      options_(withDefaults(std::move(options))),
      ethBlockNumber_(eth.height),
      ethClient_(std::move(eth.client)),
      tronBlockNumber_(tron.height),
      tronClient_(std::move(tron.client)) {}

// The monitor thread works on a plain `this`, so it has to end before the members are destroyed.
Node::~Node() { stop(); }

// The shared copy keeps the object alive across a swap but not open, so a caller should fetch it
// again after a long wait.
std::shared_ptr<eth::EthClient> Node::currentEthClient() const {
  std::lock_guard lock(mu_);
  return ethClient_;
}

std::shared_ptr<tron::TronClient> Node::currentTronClient() const {
  std::lock_guard lock(mu_);
  return tronClient_;
}

std::uint64_t Node::ethBlockNumberRecorded() const {
  std::lock_guard lock(mu_);
  return ethBlockNumber_;
}

std::int64_t Node::tronBlockNumberRecorded() const {
  std::lock_guard lock(mu_);
  return tronBlockNumber_;
}

// Returns the recorded height while the current client is good, the new height after a swap, and 0
// when no replacement was found; in that last case the old client stays in place until the next
// check.
std::uint64_t Node::keepEthClientConnect() {
  std::shared_ptr<eth::EthClient> current;
  std::uint64_t recorded = 0;
  {
    std::lock_guard lock(mu_);
    current = ethClient_;
    recorded = ethBlockNumber_;
  }

  if (current) {
    auto ctx = Context::withTimeout(Context::background(), options_.ethHeightTimeout);
    auto height = current->blockNumber(ctx);
    // With 100 recorded, a node at 100 or 130 stays; one at 99, or one that does not answer within
    // the timeout, leads to a new selection.
    if (height && *height >= recorded) return recorded;
  }

  auto best = options_.selectEth(ethRpcAddrs_);
  if (!best) {
    log::error(log::serverLog(), "keepEthClientConnect: getBestEthNode",
               {{"err", best.error().message()}});
    return 0;
  }
  std::shared_ptr<eth::EthClient> old;
  const std::uint64_t height = best->height;
  {
    std::lock_guard lock(mu_);
    // Client and height change under one lock, so the next check cannot measure a new client
    // against the old height.
    old = std::exchange(ethClient_, std::move(best->client));
    ethBlockNumber_ = height;
  }
  // Closing may wait for a connection's reader thread; transfers holding `old` see
  // their calls on it fail from here on.
  if (old) old->close();
  return height;
}

// Follows the same steps and return values as keepEthClientConnect.
std::int64_t Node::keepTronClientConnect() {
  std::shared_ptr<tron::TronClient> current;
  std::int64_t recorded = 0;
  {
    std::lock_guard lock(mu_);
    current = tronClient_;
    recorded = tronBlockNumber_;
  }

  if (current) {
    auto height = tron::getTronBlockNumber(*current);
    if (height && *height >= recorded) return recorded;
  }

  auto best = options_.selectTron(tronRpcAddrs_);
  if (!best) {
    log::error(log::serverLog(), "keepTronClientConnect: getBestTronNode",
               {{"err", best.error().message()}});
    return 0;
  }
  std::shared_ptr<tron::TronClient> old;
  const std::int64_t height = best->height;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(tronClient_, std::move(best->client));
    tronBlockNumber_ = height;
  }
  if (old) old->close();
  return height;
}

void Node::startMonitor() {
  std::lock_guard lock(stopMu_);
  // A second start is ignored, and a stopped node does not start again.
  if (monitorThread_.joinable() || stopping_) return;
  monitorThread_ = std::thread([this] { monitor(); });
}

void Node::stop() {
  {
    std::lock_guard lock(stopMu_);
    // Set under stopMu_, so the monitor cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (monitorThread_.joinable() && monitorThread_.get_id() != std::this_thread::get_id()) {
    monitorThread_.join();
  }
}

void Node::monitor() {
  using Clock = std::chrono::steady_clock;
  const auto period = options_.period;
  auto next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      // The flag is tested before sleeping too, so a stop requested during a pass takes effect
      // when that pass ends.
      if (stopCv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    const std::uint64_t ethHeight = keepEthClientConnect();
    const std::int64_t tronHeight = keepTronClientConnect();
    log::info(log::serverLog(), "node monitor",
              {{"ethBlockNumber", ethHeight}, {"tronBlockNumber", tronHeight}});
    // Ticks keep a fixed grid from the start. One that fell due while the pass ran is
    // held and starts the next pass at once; any further ones are dropped, so a slow pass
    // delays the checks by at most one period's worth and never leads to a burst.
    const auto now = Clock::now();
    if (next + period <= now) {
      // With period 10 and next 10, a pass ending at 35 moves next to 30, which is already due;
      // one ending at 15 takes the other branch and waits for 20.
      next += ((now - next) / period) * period;  // the latest tick already due
    } else {
      next += period;
    }
  }
}

Result<std::shared_ptr<Node>> NewNode(const std::vector<std::string>& ethRpcAddrs,
                                      const std::vector<std::string>& tronRpcAddrs,
                                      NodeOptions options) {
  options = withDefaults(std::move(options));
  auto eth = options.selectEth(ethRpcAddrs);
  if (!eth) return eth.error();
  auto tron = options.selectTron(tronRpcAddrs);
  if (!tron) {
    // The chosen Ethereum node is not used further.
    if (eth->client) eth->client->close();
    return tron.error();
  }
  auto node = std::make_shared<Node>(ethRpcAddrs, std::move(*eth), tronRpcAddrs, std::move(*tron),
                                     std::move(options));
  node->startMonitor();
  return node;
}

}  // namespace corvane::server
