/*
 * Pins the wire contract of the metric-manager protocol by reading the generated descriptors,
 * without sending a message. The tests move from files and packages to the service's methods and
 * then to single fields, finding everything by name in the generated descriptor pool. That pool
 * knows only what is linked into the binary, which is why the file lookup first uses a message
 * from each protocol file. A failure here means that peers built from the earlier definitions may
 * no longer understand this side.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "grpc/controlproxy/rpc/control.grpc.pb.h"
#include "grpc/controlproxy/rpc/control.pb.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Looks a protocol file up by the path it was registered under and returns null for an unknown
// one. The pool owns the descriptor, so callers must not delete it.
const google::protobuf::FileDescriptor* File(const std::string& name) {
  // Touch messages of both files so they are linked and registered.
  rpc::ErrorReply force_link;
  common::Time force_common;
  (void)force_link;
  (void)force_common;
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Checks that the protocol files keep the registered paths and packages that other files import
// and refer to, and that they load next to the plugin protocol without a name clash.
TEST(ControlProtoTest, FilesRegisterUnderTheirPathsBesidePluginProtocolV1) {
  const auto* control = File("grpc/controlproxy/rpc/control.proto");
  const auto* common = File("grpc/common/common.proto");
  ASSERT_NE(control, nullptr);
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(control->package(), "rpc");
  EXPECT_EQ(common->package(), "common");
  ASSERT_EQ(control->dependency_count(), 1);
  // The pool holds one descriptor per file, so comparing pointers is enough to prove that the
  // import is this very file.
  EXPECT_EQ(control->dependency(0), common);
  // Plugin protocol v1 shares the package; both are in the pool together.
  rpc::Empty v1;
  (void)v1;
  EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName("plugin_v1.proto"), nullptr);
  // The two Metric messages can live in one pool because their full names differ by package; a
  // full name can be defined only once per pool.
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("rpc.Metric"), nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("common.Metric"), nullptr);
}

// gRPC addresses a method by service and method name, for example
// /rpc.MetricManager/CollectMetrics, so renaming either one cuts off existing callers. Order and
// message types are compared by index with the table.
TEST(ControlProtoTest, ServiceMethodsInOrderWithTheirPaths) {
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("rpc.MetricManager");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "grpc/controlproxy/rpc/control.proto");
  struct Method {
    const char* name;
    const char* input;
    const char* output;
  };
  // Rows follow the declaration order in the service. Publishing and processing share one request
  // type but have different replies, since only processing returns metrics.
  const Method methods[] = {
      {"CollectMetrics", "rpc.CollectMetricsRequest", "rpc.CollectMetricsResponse"},
      {"PublishMetrics", "rpc.PubProcMetricsRequest", "rpc.ErrorReply"},
      {"ProcessMetrics", "rpc.PubProcMetricsRequest", "rpc.ProcessMetricsReply"},
      {"ValidateDeps", "rpc.ValidateDepsRequest", "rpc.ValidateDepsReply"},
      {"SubscribeDeps", "rpc.SubscribeDepsRequest", "rpc.SubscribeDepsReply"},
      {"UnsubscribeDeps", "rpc.UnsubscribeDepsRequest", "rpc.UnsubscribeDepsReply"},
      {"GetAutodiscoverPaths", "common.Empty", "rpc.GetAutodiscoverPathsReply"},
  };
  // Fatal on purpose: the loop below indexes both the table and the service up to 6, so a
  // different count must stop the test first.
  ASSERT_EQ(service->method_count(), 7);
  for (int i = 0; i < 7; ++i) {
    const auto* m = service->method(i);
    EXPECT_EQ(m->name(), methods[i].name);
    EXPECT_EQ(m->input_type()->full_name(), methods[i].input);
    EXPECT_EQ(m->output_type()->full_name(), methods[i].output);
    // Neither side streams, so each of these methods is a plain unary call.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
  // The stub calls the full paths.
  EXPECT_EQ(std::string(rpc::MetricManager::service_full_name()), "rpc.MetricManager");
}

// Each row pins one field. Number and type together decide the encoding: PluginVersion is number 3
// with a varint type, so its key byte is (3 << 3) | 0 = 24. A new number makes older peers treat
// the field as unknown or read it as another one.
TEST(ControlProtoTest, FieldNumbersAndTypes) {
  // Message names are full names with their package, and field names are spelled exactly as in the
  // protocol file.
  struct Case {
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
  };
  using FD = FieldDescriptor;
  // Lookup is case-sensitive, so the differing spellings TaskID in CollectMetricsRequest and
  // TaskId elsewhere must be kept. Protobuf describes a map as repeated key/value messages, which
  // is why AllTags and IntMap are listed as repeated TYPE_MESSAGE.
  const Case cases[] = {
      {"rpc.PubProcMetricsRequest", "Metrics", 1, FD::TYPE_MESSAGE, true},
      {"rpc.PubProcMetricsRequest", "PluginName", 2, FD::TYPE_STRING, false},
      {"rpc.PubProcMetricsRequest", "PluginVersion", 3, FD::TYPE_INT64, false},
      {"rpc.PubProcMetricsRequest", "Config", 4, FD::TYPE_MESSAGE, false},
      {"rpc.PubProcMetricsRequest", "TaskId", 5, FD::TYPE_STRING, false},
      {"rpc.ErrorReply", "Errors", 1, FD::TYPE_STRING, true},
      {"rpc.ProcessMetricsReply", "Metrics", 1, FD::TYPE_MESSAGE, true},
      {"rpc.ProcessMetricsReply", "Errors", 2, FD::TYPE_STRING, true},
      {"rpc.CollectMetricsRequest", "TaskID", 1, FD::TYPE_STRING, false},
      {"rpc.CollectMetricsRequest", "AllTags", 2, FD::TYPE_MESSAGE, true},
      {"rpc.Map", "Entries", 1, FD::TYPE_MESSAGE, true},
      {"rpc.MapEntry", "Key", 1, FD::TYPE_STRING, false},
      {"rpc.MapEntry", "Value", 2, FD::TYPE_STRING, false},
      {"rpc.CollectMetricsResponse", "Metrics", 1, FD::TYPE_MESSAGE, true},
      {"rpc.CollectMetricsResponse", "Errors", 2, FD::TYPE_STRING, true},
      {"rpc.ValidateDepsRequest", "Metrics", 1, FD::TYPE_MESSAGE, true},
      {"rpc.ValidateDepsRequest", "Plugins", 2, FD::TYPE_MESSAGE, true},
      {"rpc.ValidateDepsReply", "Errors", 1, FD::TYPE_MESSAGE, true},
      {"rpc.SubscribeDepsRequest", "Requested", 1, FD::TYPE_MESSAGE, true},
      {"rpc.SubscribeDepsRequest", "Plugins", 2, FD::TYPE_MESSAGE, true},
      {"rpc.SubscribeDepsRequest", "TaskId", 3, FD::TYPE_STRING, false},
      {"rpc.SubscribeDepsReply", "Errors", 1, FD::TYPE_MESSAGE, true},
      {"rpc.UnsubscribeDepsRequest", "TaskId", 1, FD::TYPE_STRING, false},
      {"rpc.UnsubscribeDepsReply", "Errors", 1, FD::TYPE_MESSAGE, true},
      {"rpc.GetAutodiscoverPathsReply", "Paths", 1, FD::TYPE_STRING, true},
      {"rpc.ArrString", "S", 1, FD::TYPE_MESSAGE, true},
      {"common.Time", "sec", 1, FD::TYPE_INT64, false},
      {"common.Time", "nsec", 2, FD::TYPE_INT64, false},
      {"common.ZelkError", "error_string", 1, FD::TYPE_STRING, false},
      {"common.ZelkError", "error_fields", 2, FD::TYPE_MESSAGE, true},
      {"common.Label", "index", 1, FD::TYPE_UINT64, false},
      {"common.Label", "name", 2, FD::TYPE_STRING, false},
      {"common.Metric", "Namespace", 1, FD::TYPE_MESSAGE, true},
      {"common.Metric", "Version", 2, FD::TYPE_INT64, false},
      {"common.Metric", "Config", 3, FD::TYPE_MESSAGE, false},
      {"common.Metric", "LastAdvertisedTime", 4, FD::TYPE_MESSAGE, false},
      {"common.Metric", "Tags", 5, FD::TYPE_MESSAGE, true},
      {"common.Metric", "Timestamp", 6, FD::TYPE_MESSAGE, false},
      {"common.Metric", "Unit", 7, FD::TYPE_STRING, false},
      {"common.Metric", "Description", 8, FD::TYPE_STRING, false},
      {"common.Metric", "string_data", 9, FD::TYPE_STRING, false},
      {"common.Metric", "float32_data", 10, FD::TYPE_FLOAT, false},
      {"common.Metric", "float64_data", 11, FD::TYPE_DOUBLE, false},
      {"common.Metric", "int32_data", 12, FD::TYPE_INT32, false},
      {"common.Metric", "int64_data", 13, FD::TYPE_INT64, false},
      {"common.Metric", "bytes_data", 14, FD::TYPE_BYTES, false},
      {"common.Metric", "bool_data", 15, FD::TYPE_BOOL, false},
      {"common.Metric", "uint32_data", 16, FD::TYPE_UINT32, false},
      {"common.Metric", "uint64_data", 17, FD::TYPE_UINT64, false},
      {"common.NamespaceElement", "Value", 1, FD::TYPE_STRING, false},
      {"common.NamespaceElement", "Description", 2, FD::TYPE_STRING, false},
      {"common.NamespaceElement", "Name", 3, FD::TYPE_STRING, false},
      {"common.SubscribedPlugin", "TypeName", 1, FD::TYPE_STRING, false},
      {"common.SubscribedPlugin", "Name", 2, FD::TYPE_STRING, false},
      {"common.SubscribedPlugin", "Version", 3, FD::TYPE_INT64, false},
      {"common.SubscribedPlugin", "Config", 4, FD::TYPE_MESSAGE, false},
      {"common.ConfigMap", "IntMap", 1, FD::TYPE_MESSAGE, true},
      {"common.ConfigMap", "StringMap", 2, FD::TYPE_MESSAGE, true},
      {"common.ConfigMap", "FloatMap", 3, FD::TYPE_MESSAGE, true},
      {"common.ConfigMap", "BoolMap", 4, FD::TYPE_MESSAGE, true},
      {"common.Plugin", "TypeName", 1, FD::TYPE_STRING, false},
      {"common.Plugin", "Name", 2, FD::TYPE_STRING, false},
      {"common.Plugin", "Version", 3, FD::TYPE_INT64, false},
  };
  for (const auto& c : cases) {
    // Adds the row, such as "rpc.Map.Entries", to a failure message, which otherwise would not
    // tell which case failed.
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    // An absent message or field ends the whole test, since the pointer is used next. A wrong
    // number, type or repetition is only recorded, and the remaining rows still run.
    ASSERT_NE(d, nullptr);
    const auto* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->is_repeated(), c.repeated);
  }
  // The data members form the one-of group "data"; the map values are the common messages'.
  const auto* metric = DescriptorPool::generated_pool()->FindMessageTypeByName("common.Metric");
  ASSERT_NE(metric->FindOneofByName("data"), nullptr);
  // The group covers the fields numbered 9 to 17 in the table: 17 - 9 + 1 = 9. A new data type has
  // to be added both there and to this count.
  EXPECT_EQ(metric->FindOneofByName("data")->field_count(), 9);
  // The chained lookups have no null checks of their own. They rely on the loop above, which has
  // already stopped the test if this message or field is absent.
  const auto* all_tags = DescriptorPool::generated_pool()
                             ->FindMessageTypeByName("rpc.CollectMetricsRequest")
                             ->FindFieldByName("AllTags");
  ASSERT_TRUE(all_tags->is_map());
  // A map field's message type is its generated entry type; map_value() is the value field in that
  // entry, whose own type must be rpc.Map.
  EXPECT_EQ(all_tags->message_type()->map_value()->message_type()->full_name(), "rpc.Map");
  // This message is meant to be empty, so its field count is checked in place of table rows.
  EXPECT_EQ(
      DescriptorPool::generated_pool()->FindMessageTypeByName("rpc.SerrorReply")->field_count(), 0);
}

}  // namespace
