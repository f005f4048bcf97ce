#pragma once
// One chain's place in the node set: the current client and the height recorded for it.
// Its lock is held only to copy or swap the two, never across a network call, a node
// selection or the closing of a client, so a transfer reading the client never waits on
// the monitor.

#include <memory>
#include <mutex>
#include <utility>

namespace corvane::transfer {

template <class Client, class Height>
class NodeSlot {
 public:
  NodeSlot(std::shared_ptr<Client> client, Height height)
      : client_(std::move(client)), height_(height) {}
  NodeSlot(const NodeSlot&) = delete;
  NodeSlot& operator=(const NodeSlot&) = delete;

  std::shared_ptr<Client> current() const {
    std::lock_guard lock(mu_);
    return client_;
  }
  Height recorded() const {
    std::lock_guard lock(mu_);
    return height_;
  }
  std::pair<std::shared_ptr<Client>, Height> snapshot() const {
    std::lock_guard lock(mu_);
    return {client_, height_};
  }
  // Puts `client` at `height` in place and hands back the client it replaced, for the
  // caller to close outside the lock.
  std::shared_ptr<Client> replace(std::shared_ptr<Client> client, Height height) {
    std::lock_guard lock(mu_);
    height_ = height;
    return std::exchange(client_, std::move(client));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  Height height_;
};

}  // namespace corvane::transfer
