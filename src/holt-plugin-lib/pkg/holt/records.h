// The plain records that the Plugin hands to its handlers and keeps in its configuration dump:
// those of the holt client package.
#pragma once

#include "holt-plugin-lib/holt/holt.h"

namespace zelk::holt_plugin_lib::pkg::holt {

using ConfigurationRecord = ::zelk::holt_plugin_lib::holt::ConfigurationRecord;
using SyncConfigurationResult = ::zelk::holt_plugin_lib::holt::SyncConfigurationResult;
using Setting = ::zelk::holt_plugin_lib::holt::Setting;
using ArraySetting = ::zelk::holt_plugin_lib::holt::ArraySetting;
using Settings = ::zelk::holt_plugin_lib::holt::Settings;
using KETParams = ::zelk::holt_plugin_lib::holt::KETParams;

}  // namespace zelk::holt_plugin_lib::pkg::holt
