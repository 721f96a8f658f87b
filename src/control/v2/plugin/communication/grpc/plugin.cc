/*
 * Builds one data client and a controller over a given connection and hands them out as shared
 * pointers. Setup swaps them under mu_ and the getters copy under the same lock, so a caller's
 * client outlives a later Setup. The running state comes last, once the clients are in place.
 */
#include "control/v2/plugin/communication/grpc/plugin.h"

#include <utility>

namespace zelk::control::v2::plugin::communication::grpc {

using core::plugin::PluginState;
using core::plugin::PluginType;

Plugin::Plugin(std::chrono::nanoseconds timeout)
    : timeout_(timeout), controller_(std::make_shared<grpc::Controller>()) {
  state_.SetState(PluginState::kInitialized);
}

Result<> Plugin::Setup(PluginType type, std::shared_ptr<ClientConn> conn) {
  std::lock_guard lock(mu_);
  conn_ = conn;
  switch (type) {
    case PluginType::kCollector:
      // The old client is released only after the new one is built, so its store can still be read
      // here; the first Setup passes null.
      collector_ = std::make_shared<grpc::Collector>(conn, timeout_,
                                                     collector_ ? &collector_->store() : nullptr);
      break;
    case PluginType::kPublisher:
      publisher_ = std::make_shared<grpc::Publisher>(conn, timeout_,
                                                     publisher_ ? &publisher_->store() : nullptr);
      break;
    case PluginType::kStreamingCollector:
      streamer_ = std::make_shared<grpc::Streamer>(conn, timeout_,
                                                   streamer_ ? &streamer_->store() : nullptr);
      break;
    case PluginType::kProcessor:
      break;
    default:
      return Fail("invalid plugin type");
  }
  controller_ = std::make_shared<grpc::Controller>(std::move(conn), timeout_);
  state_.SetState(PluginState::kRunning);
  return {};
}

Result<> Plugin::Close() {
  std::shared_ptr<ClientConn> conn;
  {
    // Only the pointer is copied under the lock, so getters need not wait for the close. conn_
    // stays set: a second Close reaches the same connection.
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail("no connection to close");
  return conn->Close();
}

std::shared_ptr<communication::Controller> Plugin::Controller() const {
  std::lock_guard lock(mu_);
  return controller_;
}

std::shared_ptr<communication::Collector> Plugin::Collector() const {
  std::lock_guard lock(mu_);
  return collector_;
}

std::shared_ptr<communication::Publisher> Plugin::Publisher() const {
  std::lock_guard lock(mu_);
  return publisher_;
}

std::shared_ptr<communication::Streamer> Plugin::Streamer() const {
  std::lock_guard lock(mu_);
  return streamer_;
}

}  // namespace zelk::control::v2::plugin::communication::grpc
