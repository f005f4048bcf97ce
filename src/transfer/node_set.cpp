#include "transfer/node_set.h"

#include <string_view>
#include <utility>

#include "common/context.h"
#include "log/log.h"

namespace corvane::transfer {

namespace {

NodeOptions withDefaults(NodeOptions o) {
  if (!o.selectEth) {
    o.selectEth = [chainId = o.ethChainId,
                   batch = o.ethBatch](const std::vector<std::string>& addrs) {
      return eth::getBestEthNode(addrs, chainId, batch);
    };
  }
  if (!o.selectTron) {
    o.selectTron = [](const std::vector<std::string>& addrs) {
      return tron::getBestTronNode(addrs);
    };
  }
  return o;
}

// A chosen node's address as metrics show it; a choice made without one (tests' own
// selections) still names a node.
template <class Mask>
std::string shownAddress(const std::string& address, const Mask& mask) {
  return address.empty() ? std::string("unknown") : mask(address);
}

std::string maskEth(const std::string& address) { return eth::redactedUrl(address); }
std::string maskTron(const std::string& address) { return tron::maskTronAddress(address); }

// One chain's health check: the recorded height stands while the current node answers at
// least that; otherwise the best node is chosen again and swapped in, and the old client
// closed. `selectionFailed` names the log entry of a selection that finds none.
template <class Client, class Height, class HeightOf, class Select, class Mask>
Height keepConnected(NodeSlot<Client, Height>& slot, NodeView& view,
                     const std::vector<std::string>& addrs, HeightOf&& heightOf,
                     const Select& select, std::string_view selectionFailed, const Mask& mask) {
  auto [current, recorded] = slot.snapshot();
  if (current) {
    auto height = heightOf(*current);
    if (height && *height >= recorded) {
      view.answered(static_cast<double>(*height));
      return recorded;
    }
  }
  auto best = select(addrs);
  if (!best) {
    log::error(log::serverLog(), selectionFailed, {{"err", best.error().message()}});
    view.lost();
    return 0;
  }
  const Height height = best->height;
  // Closing may wait for a connection's reader thread; transfers holding the old client
  // see their calls on it fail from here on.
  if (auto old = slot.replace(std::move(best->client), height)) old->close();
  view.chosen(shownAddress(best->address, mask), static_cast<double>(height), true);
  return height;
}

}  // namespace

void NodeView::chosen(std::string maskedAddress, double height, bool switched) {
  {
    std::lock_guard lock(mu_);
    node_ = maskedAddress;
    current_ = true;
  }
  if (switched) metrics_.nodeSwitched(chain_);
  metrics_.nodeInUse(chain_, maskedAddress, height);
}

void NodeView::answered(double height) {
  std::string node;
  {
    std::lock_guard lock(mu_);
    current_ = true;
    node = node_;
  }
  metrics_.nodeInUse(chain_, node, height);
}

void NodeView::lost() {
  {
    std::lock_guard lock(mu_);
    current_ = false;
  }
  metrics_.nodeSelectionFailed(chain_);
  metrics_.nodeInUse(chain_, "", 0);
}

Status NodeView::ready() const {
  std::lock_guard lock(mu_);
  if (current_) return {};
  return fail("no current node: at the last check no configured node answered");
}

std::string NodeView::node() const {
  std::lock_guard lock(mu_);
  return node_;
}

NodeSet::NodeSet(std::vector<std::string> ethRpcAddrs, eth::EthNodeChoice eth,
                 std::vector<std::string> tronRpcAddrs, tron::TronNodeChoice tron,
                 NodeOptions options)
    : ethRpcAddrs_(std::move(ethRpcAddrs)),
      tronRpcAddrs_(std::move(tronRpcAddrs)),
      options_(withDefaults(std::move(options))),
      eth_(std::move(eth.client), eth.height),
      tron_(std::move(tron.client), tron.height),
      ethView_("eth", options_.metrics ? *options_.metrics : admin::nullMetrics()),
      tronView_("tron", options_.metrics ? *options_.metrics : admin::nullMetrics()) {
  ethView_.chosen(shownAddress(eth.address, maskEth), static_cast<double>(eth.height), false);
  tronView_.chosen(shownAddress(tron.address, maskTron), static_cast<double>(tron.height), false);
}

NodeSet::~NodeSet() { stop(); }

std::uint64_t NodeSet::keepEthClientConnect() {
  return keepConnected(
      eth_, ethView_, ethRpcAddrs_,
      [this](eth::EthClient& c) {
        return c.blockNumber(
            Context::withTimeout(Context::background(), options_.ethHeightTimeout));
      },
      options_.selectEth, "keepEthClientConnect: getBestEthNode", maskEth);
}

std::int64_t NodeSet::keepTronClientConnect() {
  return keepConnected(
      tron_, tronView_, tronRpcAddrs_,
      [](tron::TronClient& c) { return tron::getTronBlockNumber(c); }, options_.selectTron,
      "keepTronClientConnect: getBestTronNode", maskTron);
}

void NodeSet::startMonitor() {
  std::lock_guard lock(stopMu_);
  if (monitorThread_.joinable() || stopping_) return;
  monitorThread_ = std::thread([this] { monitor(); });
}

void NodeSet::stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (monitorThread_.joinable() && monitorThread_.get_id() != std::this_thread::get_id()) {
    monitorThread_.join();
  }
}

void NodeSet::monitor() {
  using Clock = std::chrono::steady_clock;
  const auto period = options_.period;
  auto next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    const std::uint64_t ethHeight = keepEthClientConnect();
    const std::int64_t tronHeight = keepTronClientConnect();
    log::info(log::serverLog(), "node monitor",
              {{"ethBlockNumber", ethHeight}, {"tronBlockNumber", tronHeight}});
    next = nextMonitorTick(next, Clock::now(), period);
  }
}

std::chrono::steady_clock::time_point nextMonitorTick(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::milliseconds period) {
  // Ticks keep a fixed grid from the start. One that fell due while the pass ran is held
  // and starts the next pass at once; any further ones are dropped, so a slow pass delays
  // the checks by at most one period's worth and never leads to a burst.
  if (due + period <= now) return due + ((now - due) / period) * period;  // the latest one due
  return due + period;
}

Result<std::shared_ptr<NodeSet>> openNodeSet(const std::vector<std::string>& ethRpcAddrs,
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
  auto node = std::make_shared<NodeSet>(ethRpcAddrs, std::move(*eth), tronRpcAddrs,
                                        std::move(*tron), std::move(options));
  node->startMonitor();
  return node;
}

}  // namespace corvane::transfer
