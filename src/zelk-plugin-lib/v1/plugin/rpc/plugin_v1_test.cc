/*
 * Checks the generated protobuf and gRPC code for plugin_v1.proto against tables of names, numbers
 * and bytes. The first tests read the descriptors registered in the generated pool: messages, map
 * entries, fields, then services. The later ones work on bytes: one runs protoc in a child process
 * and compares its output with that of the generated class, and the others parse and serialize
 * messages in memory. The tables spell out the wire contract, so a change to the definition has to
 * be made in them as well.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "testing/support/temp_dir.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Gives null when no file is registered under that name, so callers assert on the result before
// they use it.
const FileDescriptor* File() {
  // Touch one message so the generated file is linked and registered.
  rpc::Empty force_link;
  (void)force_link;
  // The pool's key is the path protoc was given when the code was generated. A build that passes a
  // directory prefix registers another name, and this lookup then finds nothing.
  return DescriptorPool::generated_pool()->FindFileByName("plugin_v1.proto");
}

TEST(PluginV1ProtoTest, FileRegistersUnderBareNameWithMessagesInOrder) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "rpc");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Listed in declaration order, because message_type(i) follows the definition: a new message
  // goes at the same position here as there. Map entry types are nested in their owners, so they
  // are not counted among these.
  const std::vector<std::string> messages = {
      "CollectArg",           "CollectReply",     "Empty",      "ErrReply",     "Time",
      "NamespaceElement",     "PubProcArg",       "Metric",     "ConfigMap",    "KillArg",
      "GetConfigPolicyReply", "BoolRule",         "BoolPolicy", "FloatRule",    "FloatPolicy",
      "IntegerRule",          "IntegerPolicy",    "StringRule", "StringPolicy", "MetricsArg",
      "MetricsReply",         "GetMetricTypesArg"};
  // Fatal on purpose of the loop below, which indexes the file's messages by the table's positions
  // and must not run past their end.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(file->message_type(static_cast<int>(i))->full_name(), "rpc." + messages[i]);
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("rpc." + messages[i]),
              nullptr)
        << messages[i];
  }
  EXPECT_EQ(file->enum_type_count(), 0);
}

// For each map field protoc makes a nested message named after the field in camel case plus
// "Entry": integer_policy in GetConfigPolicyReply becomes IntegerPolicyEntry. Renaming a map field
// therefore renames its entry type too.
TEST(PluginV1ProtoTest, MapEntriesCarryTheirOwnersNames) {
  for (const char* name :
       {"rpc.Metric.TagsEntry", "rpc.ConfigMap.IntMapEntry", "rpc.ConfigMap.StringMapEntry",
        "rpc.ConfigMap.FloatMapEntry", "rpc.ConfigMap.BoolMapEntry",
        "rpc.GetConfigPolicyReply.BoolPolicyEntry", "rpc.GetConfigPolicyReply.FloatPolicyEntry",
        "rpc.GetConfigPolicyReply.IntegerPolicyEntry", "rpc.GetConfigPolicyReply.StringPolicyEntry",
        "rpc.BoolPolicy.RulesEntry", "rpc.FloatPolicy.RulesEntry", "rpc.IntegerPolicy.RulesEntry",
        "rpc.StringPolicy.RulesEntry"}) {
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    // The option tells a generated entry type from an ordinary nested message that happens to have
    // the same name.
    EXPECT_TRUE(d->options().map_entry()) << name;
  }
}

TEST(PluginV1ProtoTest, FieldNumbersTypesAndJsonNames) {
  // One expected field. The default JSON name drops each underscore and capitalizes the letter
  // after it, leaving the first letter alone: string_data gives stringData, while Metrics_Arg
  // gives MetricsArg with its capital M.
  struct Case {
    const char* message;
    const char* field;
    int number;
    google::protobuf::FieldDescriptor::Type type;
    const char* json_name;
  };
  using FD = google::protobuf::FieldDescriptor;
  // A selection, not the full list of fields: a field missing here can change its number without
  // failing this test.
  const Case cases[] = {
      {"rpc.CollectArg", "Metrics_Arg", 1, FD::TYPE_MESSAGE, "MetricsArg"},
      {"rpc.CollectArg", "MaxCollectDuration", 2, FD::TYPE_INT64, "MaxCollectDuration"},
      {"rpc.CollectArg", "MaxMetricsBuffer", 3, FD::TYPE_INT64, "MaxMetricsBuffer"},
      {"rpc.CollectArg", "Other", 4, FD::TYPE_BYTES, "Other"},
      {"rpc.CollectReply", "Metrics_Reply", 1, FD::TYPE_MESSAGE, "MetricsReply"},
      {"rpc.CollectReply", "Error", 2, FD::TYPE_MESSAGE, "Error"},
      {"rpc.Metric", "Namespace", 1, FD::TYPE_MESSAGE, "Namespace"},
      {"rpc.Metric", "Version", 2, FD::TYPE_INT64, "Version"},
      {"rpc.Metric", "LastAdvertisedTime", 4, FD::TYPE_MESSAGE, "LastAdvertisedTime"},
      {"rpc.Metric", "Timestamp", 6, FD::TYPE_MESSAGE, "Timestamp"},
      {"rpc.Metric", "string_data", 9, FD::TYPE_STRING, "stringData"},
      {"rpc.Metric", "float32_data", 10, FD::TYPE_FLOAT, "float32Data"},
      {"rpc.Metric", "uint64_data", 17, FD::TYPE_UINT64, "uint64Data"},
      {"rpc.ConfigMap", "FloatMap", 3, FD::TYPE_MESSAGE, "FloatMap"},
      {"rpc.GetConfigPolicyReply", "integer_policy", 4, FD::TYPE_MESSAGE, "integerPolicy"},
      {"rpc.IntegerRule", "has_default", 5, FD::TYPE_BOOL, "hasDefault"},
      {"rpc.FloatRule", "maximum", 3, FD::TYPE_DOUBLE, "maximum"},
      {"rpc.StringPolicy", "key", 2, FD::TYPE_STRING, "key"},
      {"rpc.Time", "nsec", 2, FD::TYPE_INT64, "nsec"},
  };
  for (const Case& c : cases) {
    // Both lookups return null for an unknown name, and the assertions stop the test before the
    // null is dereferenced.
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    const FD* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.field;
    EXPECT_EQ(f->type(), c.type) << c.field;
    EXPECT_EQ(f->json_name(), c.json_name) << c.field;
  }
  const auto* metric = rpc::Metric::descriptor();
  // A proto3 field marked optional would add a synthetic oneof to this count, so the check also
  // notices such a field in Metric.
  ASSERT_EQ(metric->oneof_decl_count(), 1);
  EXPECT_EQ(metric->oneof_decl(0)->name(), "data");
  EXPECT_EQ(metric->oneof_decl(0)->field_count(), 9);
}

TEST(PluginV1ProtoTest, ServicesMethodsAndStreamingKinds) {
  // Message names are kept without their package; the comparison adds "rpc.". The two flags give
  // the call kind: false and true is server streaming (CollectMetricsAsStream), true and false
  // client streaming (PublishAsStream), both true bidirectional (StreamMetrics).
  struct Method {
    std::string name, input, output;
    bool client_streaming, server_streaming;
  };
  struct Service {
    std::string name;
    std::vector<Method> methods;
  };
  // Services and their methods stand in declaration order, since both are looked up by index
  // below.
  const std::vector<Service> services = {
      {"rpc.Collector",
       {{"CollectMetrics", "MetricsArg", "MetricsReply", false, false},
        {"CollectMetricsAsStream", "MetricsArg", "MetricsReply", false, true},
        {"GetMetricTypes", "GetMetricTypesArg", "MetricsReply", false, false},
        {"Ping", "Empty", "ErrReply", false, false},
        {"Kill", "KillArg", "ErrReply", false, false},
        {"GetConfigPolicy", "Empty", "GetConfigPolicyReply", false, false}}},
      {"rpc.Processor",
       {{"Process", "PubProcArg", "MetricsReply", false, false},
        {"Ping", "Empty", "ErrReply", false, false},
        {"Kill", "KillArg", "ErrReply", false, false},
        {"GetConfigPolicy", "Empty", "GetConfigPolicyReply", false, false}}},
      {"rpc.Publisher",
       {{"Publish", "PubProcArg", "ErrReply", false, false},
        {"PublishAsStream", "PubProcArg", "ErrReply", true, false},
        {"Ping", "Empty", "ErrReply", false, false},
        {"Kill", "KillArg", "ErrReply", false, false},
        {"GetConfigPolicy", "Empty", "GetConfigPolicyReply", false, false}}},
      {"rpc.StreamCollector",
       {{"StreamMetrics", "CollectArg", "CollectReply", true, true},
        {"GetMetricTypes", "GetMetricTypesArg", "MetricsReply", false, false},
        {"Ping", "Empty", "ErrReply", false, false},
        {"Kill", "KillArg", "ErrReply", false, false},
        {"GetConfigPolicy", "Empty", "GetConfigPolicyReply", false, false}}},
  };
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // The loop is bounded by the table, not by the file, so this count and the table have to change
  // together.
  ASSERT_EQ(file->service_count(), 4);
  for (size_t s = 0; s < services.size(); ++s) {
    const auto* sd = file->service(static_cast<int>(s));
    EXPECT_EQ(sd->full_name(), services[s].name);
    // Fatal, so that the inner loop cannot ask for a method index the service does not have.
    ASSERT_EQ(sd->method_count(), static_cast<int>(services[s].methods.size())) << sd->name();
    for (size_t m = 0; m < services[s].methods.size(); ++m) {
      const Method& want = services[s].methods[m];
      const auto* md = sd->method(static_cast<int>(m));
      EXPECT_EQ(md->name(), want.name) << sd->name();
      EXPECT_EQ(md->input_type()->full_name(), "rpc." + want.input) << md->full_name();
      EXPECT_EQ(md->output_type()->full_name(), "rpc." + want.output) << md->full_name();
      EXPECT_EQ(md->client_streaming(), want.client_streaming) << md->full_name();
      EXPECT_EQ(md->server_streaming(), want.server_streaming) << md->full_name();
    }
  }
  // The generated stubs use the same names on the wire.
  EXPECT_STREQ(rpc::Collector::service_full_name(), "rpc.Collector");
  EXPECT_STREQ(rpc::Processor::service_full_name(), "rpc.Processor");
  EXPECT_STREQ(rpc::Publisher::service_full_name(), "rpc.Publisher");
  EXPECT_STREQ(rpc::StreamCollector::service_full_name(), "rpc.StreamCollector");
}

// Runs the real protoc on the project's file and returns what it wrote on standard output.
std::string ProtocEncode(const std::string& type, const std::string& text) {
  // Input and output pass through files, so the child needs no pipes that the parent would have to
  // feed and drain at the same time.
  const zelk::testing::support::TempDir dir;
  const std::string in = dir.File("in.txt"), out = dir.File("out.bin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(in) << text;
  pid_t pid = fork();
  if (pid == 0) {
    int ifd = open(in.c_str(), O_RDONLY);
    int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With --encode, protoc reads text format on standard input and writes the binary message to
    // standard output, hence descriptors 0 and 1. The child leaves through _exit, so it runs none
    // of the exit handlers and flushes none of the buffers copied from the test process.
    if (ifd < 0 || ofd < 0 || dup2(ifd, 0) < 0 || dup2(ofd, 1) < 0) _exit(127);
    const std::string encode = "--encode=" + type;
    const std::string include = std::string("-I") + ZELK_PLUGIN_V1_PROTO_DIR;
    execl(ZELK_PROTOC, ZELK_PROTOC, encode.c_str(), include.c_str(), "plugin_v1.proto",
          static_cast<char*>(nullptr));
    // Reached only when execl fails, as it does not return on success; the parent then sees a
    // non-zero status.
    _exit(127);
  }
  int status = 0;
  // Waiting comes before reading, so the output file is complete when it is opened.
  waitpid(pid, &status, 0);
  std::ostringstream bytes;
  // For an empty file this insertion sets the fail bit of the string stream, but str() still
  // returns the empty string, which the empty-message case relies on.
  bytes << std::ifstream(out, std::ios::binary).rdbuf();
  // The failure comes back as text that matches none of the expected encodings, so the caller's
  // comparison fails and shows it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "protoc failed";
  return bytes.str();
}

TEST(PluginV1ProtoTest, ProtocEncodesMaxMetricsBufferAsTwoBytes) {
  // 0x18 is the tag, field number 3 shifted left by three bits plus wire type 0 (varint); 0x32 is
  // 50, which fits in one varint byte.
  EXPECT_EQ(ProtocEncode("rpc.CollectArg", "MaxMetricsBuffer: 50"), std::string("\x18\x32", 2));
  // An empty message encodes to zero bytes, because proto3 does not write unset fields.
  EXPECT_EQ(ProtocEncode("rpc.CollectArg", ""), "");
  // Our generated code writes the same bytes and reads them back without touching other fields.
  rpc::CollectArg arg;
  arg.set_maxmetricsbuffer(50);
  EXPECT_EQ(arg.SerializeAsString(), std::string("\x18\x32", 2));
  rpc::CollectArg back;
  ASSERT_TRUE(back.ParseFromString(arg.SerializeAsString()));
  // A message field has presence and can be asked directly. The int64 field has none, so the next
  // check can only compare it with its default, 0.
  EXPECT_FALSE(back.has_metrics_arg());
  EXPECT_EQ(back.maxcollectduration(), 0);
}

TEST(PluginV1ProtoTest, MetricValuePresenceSurvivesZeroValues) {
  rpc::Metric none;
  // The generated accessor ends in an underscore because namespace is a C++ keyword.
  none.add_namespace_()->set_value("a");
  rpc::Metric parsed;
  ASSERT_TRUE(parsed.ParseFromString(none.SerializeAsString()));
  EXPECT_EQ(parsed.data_case(), rpc::Metric::DATA_NOT_SET);

  rpc::Metric zero;
  // A plain proto3 integer of 0 would not be written at all. A oneof member is written whenever it
  // is set, so the reader can tell an int64 of 0 from no value.
  zero.set_int64_data(0);
  ASSERT_TRUE(parsed.ParseFromString(zero.SerializeAsString()));
  EXPECT_EQ(parsed.data_case(), rpc::Metric::kInt64Data);
  rpc::Metric empty_text;
  empty_text.set_string_data("");
  ASSERT_TRUE(parsed.ParseFromString(empty_text.SerializeAsString()));
  EXPECT_EQ(parsed.data_case(), rpc::Metric::kStringData);

  // Two members on the wire: the last one wins.
  ASSERT_TRUE(parsed.ParseFromString(zero.SerializeAsString() + empty_text.SerializeAsString()));
  EXPECT_EQ(parsed.data_case(), rpc::Metric::kStringData);
}

TEST(PluginV1ProtoTest, UnknownFieldsAreKeptAndWrittenAgain) {
  // Field 99 (varint 7) is not named by the definition.
  const std::string wire = std::string("\x18\x32", 2) + std::string("\x98\x06\x07", 3);
  rpc::CollectArg arg;
  // The tag of field 99 is 99 * 8 + 0 = 792. As a varint the low seven bits (24) come first with
  // the continuation bit, 0x98, then 792 >> 7 = 6, giving 0x98 0x06.
  ASSERT_TRUE(arg.ParseFromString(wire));
  EXPECT_EQ(arg.maxmetricsbuffer(), 50);
  // Unknown fields are written after the known ones, so byte equality holds because field 99
  // already stands last in the input.
  EXPECT_EQ(arg.SerializeAsString(), wire);
}

}  // namespace
