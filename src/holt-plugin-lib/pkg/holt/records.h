// The plain records that the Plugin hands to its handlers and keeps in its configuration dump.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::holt_plugin_lib::pkg::holt {

struct ConfigurationRecord {
  std::string Key{};
  std::string Type{};
  std::string Payload{};  // bytes
  int64_t Revision = 0;

  friend bool operator==(const ConfigurationRecord&, const ConfigurationRecord&) = default;
};

struct SyncConfigurationResult {
  int64_t Revision = 0;
  std::string RevisionHashSHA256{};
  bool IsFull = false;
  std::vector<ConfigurationRecord> Records{};

  friend bool operator==(const SyncConfigurationResult&, const SyncConfigurationResult&) = default;
};

struct Setting {
  std::string Key{};
  std::string Value{};
};

struct ArraySetting {
  std::string Key{};
  std::vector<std::string> Value{};
};

struct Settings {
  std::vector<std::shared_ptr<Setting>> Settings{};
  std::vector<std::shared_ptr<ArraySetting>> ArraySettings{};
};

}  // namespace zelk::holt_plugin_lib::pkg::holt
