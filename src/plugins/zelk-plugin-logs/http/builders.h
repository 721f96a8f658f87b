// The two message builders of the HTTP log publishers. Lines are grouped by their tags (the tag
// "collector_plugin", which the daemon adds to every collected metric, is taken out first): the
// group key is each tag as "<name>.<value>", sorted, joined with ",".
//
//   text builder, lines {file=/a} x, y and {} z, prefix and routes on:
//     unit "tag/file.a": "[file./a] x\n[file./a] y"      unit "tag/": "z"
//   JSON wrapper, one line {"k":1} tagged {app=web}:
//     [{"timestamp":"2024-05-02T10:00:00Z", "tags":{"app":"web"}, "message":{"k":1}}]
//
// In the JSON wrapper a line goes in as it is only when it is exactly one JSON value; any other
// line goes in as a JSON string, so a body is always a valid JSON array and a line can never add
// members of its own to the object around it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-logs/messagebuilder/messagebuilder.h"

namespace zelk::plugins::logs::http {

using messagebuilder::BatchContent;
using messagebuilder::MessageBuilder;
using messagebuilder::MessageBuilderFactory;
namespace plugin = plugin_lib::v2::plugin;

inline constexpr std::string_view kCollectorPluginTag = "collector_plugin";

// Takes "collector_plugin" out of the metric's tags and returns the group key of what is left.
std::string GroupKey(plugin::Metric& metric);
// The key with every run of characters other than ASCII letters, digits, "-", "_", "." and ","
// removed: what a route may hold.
std::string CleanRoute(std::string_view key);

class messageBuilderText final : public MessageBuilder {
 public:
  messageBuilderText(bool prefix_with_tags, bool route_tags)
      : prefixWithTags(prefix_with_tags), routeTags(route_tags) {}
  Result<std::vector<BatchContent>> Done() override;
  size_t Len() const override { return counter; }
  size_t Bytes() const override { return bytes_; }
  Result<> WriteMetric(plugin::Metric& metric) override;

 private:
  std::map<std::string, std::vector<std::string>> mls;
  bool prefixWithTags;
  bool routeTags;
  size_t counter = 0;
  size_t bytes_ = 0;
};

class MessageBuilderTextFactory final : public MessageBuilderFactory {
 public:
  MessageBuilderTextFactory(bool prefix_with_tags, bool route_tags)
      : PrefixWithTags(prefix_with_tags), RouteTags(route_tags) {}
  std::unique_ptr<MessageBuilder> New() const override {
    return std::make_unique<messageBuilderText>(PrefixWithTags, RouteTags);
  }
  // At the line feed that leaves half the lines before it; route and headers go with both.
  std::vector<BatchContent> Split(const BatchContent& unit) const override;
  bool PrefixWithTags;
  bool RouteTags;
};

class messageBuilderJSONWrapper final : public MessageBuilder {
 public:
  explicit messageBuilderJSONWrapper(bool route_tags) : routeTags(route_tags) {}
  Result<std::vector<BatchContent>> Done() override;
  size_t Len() const override { return counter; }
  size_t Bytes() const override { return bytes_; }
  Result<> WriteMetric(plugin::Metric& metric) override;

 private:
  std::map<std::string, std::vector<std::string>> mls;
  bool routeTags;
  size_t counter = 0;
  size_t bytes_ = 0;
};

class MessageBuilderJSONWrapperFactory final : public MessageBuilderFactory {
 public:
  explicit MessageBuilderJSONWrapperFactory(bool route_tags) : RouteTags(route_tags) {}
  std::unique_ptr<MessageBuilder> New() const override {
    return std::make_unique<messageBuilderJSONWrapper>(RouteTags);
  }
  bool RouteTags;
};

}  // namespace zelk::plugins::logs::http
