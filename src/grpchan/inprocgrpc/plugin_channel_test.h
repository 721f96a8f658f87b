// The tests' channel: a scripted plugin served over one in-process channel, with the three
// clients the daemon would hold.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "grpchan/inprocgrpc/channel.h"
#include "testing/pluginrpc/fake_plugin.h"

namespace zelk::grpchan::inprocgrpc {

struct PluginChannel {
  std::shared_ptr<testing::pluginrpc::FakePlugin> plugin =
      std::make_shared<testing::pluginrpc::FakePlugin>();
  std::shared_ptr<Channel> ch = std::make_shared<Channel>();
  std::unique_ptr<plugin_lib::v2::pluginrpc::ControllerClient> controller =
      plugin_lib::v2::pluginrpc::NewControllerChannelClient(ch);
  std::unique_ptr<plugin_lib::v2::pluginrpc::CollectorClient> collector =
      plugin_lib::v2::pluginrpc::NewCollectorChannelClient(ch);
  std::unique_ptr<plugin_lib::v2::pluginrpc::PublisherClient> publisher =
      plugin_lib::v2::pluginrpc::NewPublisherChannelClient(ch);

  // Serves the plugin's controller and collector services on the channel.
  PluginChannel& RegisterControllerAndCollector() {
    EXPECT_TRUE(plugin_lib::v2::pluginrpc::RegisterHandlerController(*ch, plugin));
    EXPECT_TRUE(plugin_lib::v2::pluginrpc::RegisterHandlerCollector(*ch, plugin));
    return *this;
  }
  // Serves all three of the plugin's services on the channel.
  PluginChannel& Register() {
    RegisterControllerAndCollector();
    EXPECT_TRUE(plugin_lib::v2::pluginrpc::RegisterHandlerPublisher(*ch, plugin));
    return *this;
  }
};

}  // namespace zelk::grpchan::inprocgrpc
