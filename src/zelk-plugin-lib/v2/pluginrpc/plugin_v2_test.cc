/*
 * Pins the plugin protocol from two sides. The first tests read the descriptors that the generated
 * code registers and compare names, order, field numbers, types and streaming kinds with tables
 * written out here. The later ones compare serialized messages with literal bytes, once also
 * against the output of the real protoc, and check what parsing keeps or refuses. A change to the
 * .proto file that alters the wire format or the declared order is meant to fail here.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "testing/support/temp_dir.h"
#include "zelk-plugin-lib/v2/pluginrpc/metric_type.h"
#include "zelk-plugin-lib/v2/pluginrpc/plugin_v2.pb.h"

namespace zelk::plugin_lib::v2::pluginrpc {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Using a generated message makes the linker keep the generated code, whose static registration
// fills the pool; without such a reference a static library's object could be dropped. The lookup
// gives nullptr when the name is not registered.
const FileDescriptor* File() {
  ::pluginrpc::PingRequest force_link;
  (void)force_link;
  return DescriptorPool::generated_pool()->FindFileByName("plugin_v2.proto");
}

// Builds a wire string from integers. Taking int allows values such as 0xFF without a narrowing
// error in the braces, and push_back keeps zero bytes, at which a C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

TEST(PluginV2ProtoTest, FileRegistersUnderBareNameWithMessagesInOrder) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "pluginrpc");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  const std::vector<std::string> messages = {"PingRequest",
                                             "PingResponse",
                                             "KillRequest",
                                             "KillResponse",
                                             "CollectRequest",
                                             "CollectResponse",
                                             "LoadCollectorRequest",
                                             "LoadCollectorResponse",
                                             "UnloadCollectorRequest",
                                             "UnloadCollectorResponse",
                                             "InfoRequest",
                                             "InfoResponse",
                                             "PublishRequest",
                                             "PublishResponse",
                                             "LoadPublisherRequest",
                                             "LoadPublisherResponse",
                                             "UnloadPublisherRequest",
                                             "UnloadPublisherResponse",
                                             "Metric",
                                             "Namespace",
                                             "MetricValue",
                                             "Time",
                                             "Warning",
                                             "Summary",
                                             "Histogram",
                                             "_legacy_info"};
  // Stops the test on a differing count, so the loop never asks for an index outside the file's
  // messages.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto* d = file->message_type(static_cast<int>(i));
    EXPECT_EQ(d->full_name(), "pluginrpc." + messages[i]);
    EXPECT_EQ(d->index(), static_cast<int>(i));
    // Looking the name up in the pool must give the same descriptor object, not merely an equal
    // one.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName(d->full_name()), d);
  }
  // A map field is shorthand for a repeated nested message of key and value. That entry type is
  // generated inside Metric, so it is absent from the top-level list above.
  const auto* entry =
      DescriptorPool::generated_pool()->FindMessageTypeByName("pluginrpc.Metric.TagsEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());

  ASSERT_EQ(file->enum_type_count(), 1);
  const auto* type = file->enum_type(0);
  EXPECT_EQ(type->full_name(), "pluginrpc.MetricType");
  EXPECT_EQ(DescriptorPool::generated_pool()->FindEnumTypeByName("pluginrpc.MetricType"), type);
  // The same numbers as plugin::MetricType, so a kind keeps its number on the wire.
  const std::vector<std::pair<std::string, int>> values = {
      {"UNKNOWN", 0}, {"GAUGE", 1}, {"SUM", 2}, {"SUMMARY", 3}, {"HISTOGRAM", 4}};
  ASSERT_EQ(type->value_count(), static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(type->value(static_cast<int>(i))->name(), values[i].first);
    EXPECT_EQ(type->value(static_cast<int>(i))->number(), values[i].second);
  }
}

TEST(PluginV2ProtoTest, FieldsNumbersTypesLabelsAndJsonNames) {
  struct Case {
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
    const char* json_name;
  };
  using FD = FieldDescriptor;
  // A JSON name drops each underscore and capitalises the letter after it, so "_legacy_info"
  // becomes "LegacyInfo" with a leading capital. The 16-bit members use 32-bit field types because
  // protobuf has no narrower integers, and the map `tags` counts as a repeated message.
  const Case cases[] = {
      {"CollectRequest", "task_id", 1, FD::TYPE_STRING, false, "taskId"},
      {"CollectResponse", "metric_set", 1, FD::TYPE_MESSAGE, true, "metricSet"},
      {"CollectResponse", "warnings", 2, FD::TYPE_MESSAGE, true, "warnings"},
      {"LoadCollectorRequest", "json_config", 2, FD::TYPE_BYTES, false, "jsonConfig"},
      {"LoadCollectorRequest", "metric_selectors", 3, FD::TYPE_STRING, true, "metricSelectors"},
      {"InfoResponse", "_legacy_info", 1, FD::TYPE_MESSAGE, false, "LegacyInfo"},
      {"InfoResponse", "info", 2, FD::TYPE_BYTES, false, "info"},
      {"PublishRequest", "metric_set", 2, FD::TYPE_MESSAGE, true, "metricSet"},
      {"PublishResponse", "warnings", 1, FD::TYPE_MESSAGE, true, "warnings"},
      {"LoadPublisherRequest", "json_config", 2, FD::TYPE_BYTES, false, "jsonConfig"},
      {"Metric", "namespace", 1, FD::TYPE_MESSAGE, true, "namespace"},
      {"Metric", "value", 2, FD::TYPE_MESSAGE, false, "value"},
      {"Metric", "tags", 3, FD::TYPE_MESSAGE, true, "tags"},
      {"Metric", "timestamp", 4, FD::TYPE_MESSAGE, false, "timestamp"},
      {"Metric", "type", 7, FD::TYPE_ENUM, false, "type"},
      {"Namespace", "description", 3, FD::TYPE_STRING, false, "description"},
      {"MetricValue", "v_float", 1, FD::TYPE_FLOAT, false, "vFloat"},
      {"MetricValue", "v_int16", 10, FD::TYPE_INT32, false, "vInt16"},
      {"MetricValue", "v_uint16", 11, FD::TYPE_UINT32, false, "vUint16"},
      {"MetricValue", "v_histogram", 13, FD::TYPE_MESSAGE, false, "vHistogram"},
      {"Time", "nsec", 2, FD::TYPE_INT64, false, "nsec"},
      {"Histogram", "bounds", 3, FD::TYPE_DOUBLE, true, "bounds"},
  };
  for (const Case& c : cases) {
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("pluginrpc.") + c.message);
    ASSERT_NE(d, nullptr) << c.message;
    const FD* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.field;
    EXPECT_EQ(f->type(), c.type) << c.field;
    EXPECT_EQ(f->is_repeated(), c.repeated) << c.field;
    EXPECT_EQ(f->json_name(), c.json_name) << c.field;
    // A scalar outside a oneof must not track presence, so its default is not written and cannot
    // be told from an unset field. Messages and oneof members do track it and are exempt.
    EXPECT_FALSE(f->has_presence() && f->containing_oneof() == nullptr &&
                 f->type() != FD::TYPE_MESSAGE)
        << c.field << " must have implicit presence";
  }
  const auto* value = ::pluginrpc::MetricValue::descriptor();
  ASSERT_EQ(value->oneof_decl_count(), 1);
  EXPECT_EQ(value->oneof_decl(0)->name(), "data_variant");
  EXPECT_EQ(value->oneof_decl(0)->field_count(), 13);
  // Packed means all values share one tag and one length instead of a tag per value.
  EXPECT_TRUE(::pluginrpc::Histogram::descriptor()->FindFieldByName("values")->is_packed());
}

TEST(PluginV2ProtoTest, ServicesMethodsAndKinds) {
  struct Method {
    const char* name;
    const char* input;
    const char* output;
    bool client_streaming;
    bool server_streaming;
  };
  // The two flags are client streaming, then server streaming: Collect takes one request and
  // streams responses, Publish streams requests and gives one response. Methods are compared by
  // position, so their order counts too.
  const std::vector<std::pair<std::string, std::vector<Method>>> services = {
      {"pluginrpc.Controller",
       {{"Ping", "PingRequest", "PingResponse", false, false},
        {"Kill", "KillRequest", "KillResponse", false, false}}},
      {"pluginrpc.Collector",
       {{"Collect", "CollectRequest", "CollectResponse", false, true},
        {"Load", "LoadCollectorRequest", "LoadCollectorResponse", false, false},
        {"Unload", "UnloadCollectorRequest", "UnloadCollectorResponse", false, false},
        {"Info", "InfoRequest", "InfoResponse", false, false}}},
      {"pluginrpc.Publisher",
       {{"Publish", "PublishRequest", "PublishResponse", true, false},
        {"Load", "LoadPublisherRequest", "LoadPublisherResponse", false, false},
        {"Unload", "UnloadPublisherRequest", "UnloadPublisherResponse", false, false},
        {"Info", "InfoRequest", "InfoResponse", false, false}}},
  };
  const FileDescriptor* file = File();
  ASSERT_EQ(file->service_count(), 3);
  for (size_t s = 0; s < services.size(); ++s) {
    const auto* sd = file->service(static_cast<int>(s));
    EXPECT_EQ(sd->full_name(), services[s].first);
    ASSERT_EQ(sd->method_count(), static_cast<int>(services[s].second.size()));
    for (size_t m = 0; m < services[s].second.size(); ++m) {
      const Method& want = services[s].second[m];
      const auto* md = sd->method(static_cast<int>(m));
      EXPECT_EQ(md->name(), want.name);
      EXPECT_EQ(md->input_type()->full_name(), std::string("pluginrpc.") + want.input);
      EXPECT_EQ(md->output_type()->full_name(), std::string("pluginrpc.") + want.output);
      EXPECT_EQ(md->client_streaming(), want.client_streaming) << md->full_name();
      EXPECT_EQ(md->server_streaming(), want.server_streaming) << md->full_name();
    }
  }
}

// Runs the real protoc on the project's file and returns what it wrote on standard output.
std::string ProtocEncode(const std::string& type, const std::string& text) {
  const zelk::testing::support::TempDir dir;
  const std::string in = dir.File("in.txt"), out = dir.File("out.bin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(in) << text;
  pid_t pid = fork();
  if (pid == 0) {
    int ifd = open(in.c_str(), O_RDONLY);
    int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Makes the files the child's standard input and output, which protoc's encode mode reads and
    // writes. _exit leaves without running the exit handlers or flushing the stdio buffers copied
    // from the test process.
    if (ifd < 0 || ofd < 0 || dup2(ifd, 0) < 0 || dup2(ofd, 1) < 0) _exit(127);
    const std::string encode = "--encode=" + type;
    const std::string include = std::string("-I") + ZELK_PLUGIN_V2_PROTO_DIR;
    execl(ZELK_PROTOC, ZELK_PROTOC, encode.c_str(), include.c_str(), "plugin_v2.proto",
          static_cast<char*>(nullptr));
    // Reached only when execl fails, since on success it does not return. The parent then sees
    // exit code 127.
    _exit(127);
  }
  int status = 0;
  // The output is read only after the child has ended, when it is complete.
  waitpid(pid, &status, 0);
  std::ostringstream bytes;
  bytes << std::ifstream(out, std::ios::binary).rdbuf();
  // A failure comes back as text that equals none of the expected byte strings, so the caller's
  // comparison fails and shows it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "protoc failed";
  return bytes.str();
}

TEST(PluginV2ProtoTest, ProtocAndOurCodeWriteTheSameBytes) {
  // A tag is the field number shifted left by three plus the wire type: field 1 with type 2
  // (length-delimited) is 0x0A, followed by length 3 and the text.
  const std::string abc = Bytes({0x0A, 0x03, 'a', 'b', 'c'});
  EXPECT_EQ(ProtocEncode("pluginrpc.CollectRequest", "task_id: \"abc\""), abc);
  ::pluginrpc::CollectRequest req;
  req.set_task_id("abc");
  EXPECT_EQ(req.SerializeAsString(), abc);
  // Field 7 as a varint gives 7 * 8 + 0 = 0x38, and GAUGE is 1.
  EXPECT_EQ(ProtocEncode("pluginrpc.Metric", "type: GAUGE"), Bytes({0x38, 0x01}));
}

TEST(PluginV2ProtoTest, EncodingsOfDefaultsPresenceAndLists) {
  const auto encode = [](const google::protobuf::Message& m) { return m.SerializeAsString(); };
  // Messages without fields, and defaults, write nothing.
  EXPECT_EQ(encode(::pluginrpc::PingRequest()), "");
  EXPECT_EQ(encode(::pluginrpc::LoadPublisherResponse()), "");
  EXPECT_EQ(encode(::pluginrpc::_legacy_info()), "");
  EXPECT_EQ(encode(::pluginrpc::Time()), "");
  ::pluginrpc::Metric unknown_type;
  // UNKNOWN is 0, the enum's default, so setting it explicitly leaves no trace on the wire.
  unknown_type.set_type(::pluginrpc::UNKNOWN);
  EXPECT_EQ(encode(unknown_type), "");

  // A present sub-message is written even when empty.
  ::pluginrpc::Warning warning;
  warning.mutable_timestamp();
  // Calling the mutable accessor is enough to make the sub-message present: field 2,
  // length-delimited, is 0x12, and its length is 0.
  EXPECT_EQ(encode(warning), Bytes({0x12, 0x00}));
  ::pluginrpc::Metric empty_value;
  empty_value.mutable_value();
  EXPECT_EQ(encode(empty_value), Bytes({0x12, 0x00}));

  // A set member of the union is written even when it holds the default.
  ::pluginrpc::MetricValue v;
  EXPECT_EQ(encode(v), "");
  // Setting a member of the oneof clears the one set before, so the same object can be reused and
  // each encoding below holds a single field.
  v.set_v_bool(false);
  EXPECT_EQ(encode(v), Bytes({0x38, 0x00}));
  v.set_v_uint64(0);
  EXPECT_EQ(encode(v), Bytes({0x30, 0x00}));
  v.set_v_int32(-1);
  // A negative int32 is sign-extended to 64 bits before it is written as a varint. At seven bits
  // per byte, that takes nine bytes of 0xFF and a last 0x01 for the 64th bit.
  EXPECT_EQ(encode(v), Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  ::pluginrpc::Histogram h;
  h.add_bounds(1.0);
  // Tag 0x1A is field 3, length-delimited, because the list is packed; 8 is the byte length of one
  // double. The value 1.0 is 0x3FF0000000000000, written lowest byte first.
  EXPECT_EQ(encode(h), Bytes({0x1A, 0x08, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(PluginV2ProtoTest, ReadingKeepsTheLastMemberUnknownNumbersAndFields) {
  ::pluginrpc::MetricValue a, b;
  a.set_v_int64(5);
  b.set_v_string("five");
  ::pluginrpc::MetricValue both;
  // Joining two encodings and parsing them acts as a merge. Both carry a member of the same oneof,
  // so the later one, the string, replaces the integer.
  ASSERT_TRUE(both.ParseFromString(a.SerializeAsString() + b.SerializeAsString()));
  EXPECT_EQ(both.data_variant_case(), ::pluginrpc::MetricValue::kVString);
  EXPECT_EQ(both.v_string(), "five");

  // Metric type 7 has no name: it stays 7, is written back as 7 and reads "7".
  ::pluginrpc::Metric m;
  // Enums in proto3 are open, so parsing stores the unlisted number in the field itself.
  ASSERT_TRUE(m.ParseFromString(Bytes({0x38, 0x07})));
  EXPECT_EQ(static_cast<int>(m.type()), 7);
  EXPECT_EQ(m.SerializeAsString(), Bytes({0x38, 0x07}));
  EXPECT_EQ(MetricTypeString(m.type()), "7");
  EXPECT_EQ(MetricTypeString(::pluginrpc::GAUGE), "GAUGE");

  // Field 99 is not in the definition: kept and written again.
  const std::string wire = Bytes({0x0A, 0x01, 'x', 0x98, 0x06, 0x07});
  ::pluginrpc::CollectRequest req;
  // The bytes 0x98 0x06 are a varint tag of 0x18 + 6 * 128 = 792, which is 99 * 8 + 0: field 99 as
  // a varint, with value 7.
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.task_id(), "x");
  EXPECT_EQ(req.SerializeAsString(), wire);
  // Clear must drop the kept unknown field along with task_id, or a reused message would still
  // write it.
  req.Clear();
  EXPECT_EQ(req.SerializeAsString(), "");
}

TEST(PluginV2ProtoTest, BrokenInputAndInvalidTextDoNotDecode) {
  ::pluginrpc::CollectRequest req;
  // The length announces five bytes but only one follows.
  EXPECT_FALSE(req.ParseFromString(Bytes({0x0A, 0x05, 'a'})));  // length past the end
  // A tag value that is not UTF-8 cannot be read back.
  ::pluginrpc::Metric m;
  (*m.mutable_tags())["k"] = std::string("\xff\xfe", 2);
  const std::string wire = m.SerializePartialAsString();
  ::pluginrpc::Metric back;
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, and proto3 checks strings while parsing,
  // map values included. One bad tag therefore makes the whole message unreadable, not just that
  // tag.
  EXPECT_FALSE(back.ParseFromString(wire));
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::pluginrpc
