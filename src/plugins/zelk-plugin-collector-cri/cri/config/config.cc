/*
 * Runs the endpoint search with one StdLib serving as both stater and dialer.
 */
#include "plugins/zelk-plugin-collector-cri/cri/config/config.h"

namespace zelk::plugins::cri::cri::config {

Result<client::config::Config> Parse(std::string_view raw) {
  client::config::StdLib sys;
  return client::config::Parse(raw, sys, sys);
}

}  // namespace zelk::plugins::cri::cri::config
