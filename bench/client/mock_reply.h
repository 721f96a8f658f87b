// The reply the client's benchmarks convert and collect: `count` metrics as the test plugin
// makes them (three shared namespace elements and one of their own, two tags, times, a float).
#pragma once

#include <string>

#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace zelk::bench::client {

inline rpc::MetricsReply MakeReply(int count) {
  rpc::MetricsReply reply;
  for (int i = 0; i < count; ++i) {
    rpc::Metric* m = reply.add_metrics();
    for (const char* e : {"zelk", "host", "cpu"}) m->add_namespace_()->set_value(e);
    m->add_namespace_()->set_value("metric" + std::to_string(i));
    m->set_version(1);
    (*m->mutable_tags())["hostname"] = "bench-host-01";
    (*m->mutable_tags())["plugin_running_on"] = "bench-host-01";
    m->mutable_timestamp()->set_sec(1700000000 + i);
    m->mutable_lastadvertisedtime()->set_sec(1700000000);
    m->set_float64_data(42.5);
  }
  return reply;
}

}  // namespace zelk::bench::client
