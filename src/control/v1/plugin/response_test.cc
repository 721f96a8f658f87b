/*
 * Checks how handshake JSON is read, down to the exact error texts, and how a metric is written as
 * JSON. The reading tests turn a result into one string with Err, so success and failure are
 * compared in the same way, and the tables of cases run through one loop each. The metric tests go
 * through the base class for the getters and through MarshalJSON for the JSON form, which also
 * exercises WriteDataJson.
 */
#include "control/v1/plugin/response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "control/v1/plugin/metric_data.h"
#include "core/cdata/node.h"

namespace zelk::control::v1::plugin {
namespace {

using core::plugin::PluginType;
using pkg::semverutil::FromString;

// Printing the error text in place of a bare true or false makes a failed comparison show what the
// reader said.
std::string Err(const Result<>& r) { return r ? "<ok>" : r.error().Text(); }

// A full response with keys the reader does not know on both levels: "CertPath" and its neighbours
// in "Meta", "SomethingNew" outside it. They must be skipped without an error.
TEST(ResponseTest, ReadsWhatPluginLibraryV1Writes) {
  const std::string line =
      R"({"Meta":{"Name":"Test-Plugin","Version":7,"RPCVersion":"1.0.1","Type":3,"RPCType":3,)"
      R"("AcceptedContentTypes":["zelk.gob"],"ReturnedContentTypes":["zelk.gob","a"],)"
      R"("ConcurrencyCount":5,"Exclusive":true,"Unsecure":true,"CacheTTL":1500000000,)"
      R"("RoutingStrategy":1,"CertPath":"/c","KeyPath":"/k","RootCertPaths":"","TLSEnabled":true},)"
      R"("ListenAddress":"127.0.0.1:41234","PprofAddress":"0","Type":3,"State":0,)"
      R"("ErrorMessage":"","Token":"abc","PublicKey":{"N":123456789012345678901234567890,"E":65537},)"
      R"("SomethingNew":{"x":[1]}})";
  Response r;
  ASSERT_EQ(Err(UnmarshalJSON(line, r)), "<ok>");
  EXPECT_EQ(r.Meta.Name, "Test-Plugin");
  EXPECT_EQ(r.Meta.Version.String(), "7.0.0");
  EXPECT_EQ(r.Meta.RPCVersion.String(), "1.0.1");
  EXPECT_EQ(r.Meta.Type, PluginType::kStreamingCollector);
  EXPECT_EQ(r.Meta.RPCType, rpcType::kGRPCStream);
  EXPECT_EQ(r.Meta.AcceptedContentTypes, std::vector<std::string>{"zelk.gob"});
  EXPECT_EQ(r.Meta.ReturnedContentTypes, (std::vector<std::string>{"zelk.gob", "a"}));
  EXPECT_EQ(r.Meta.ConcurrencyCount, 5);
  EXPECT_TRUE(r.Meta.Exclusive);
  EXPECT_TRUE(r.Meta.Unsecure);
  // 1500000000 nanoseconds are 1500 milliseconds.
  EXPECT_EQ(r.Meta.CacheTTL, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.Meta.RoutingStrategy, RoutingStrategyType::kSticky);
  EXPECT_TRUE(r.Meta.TLSEnabled);
  EXPECT_EQ(r.ListenAddress, "127.0.0.1:41234");
  EXPECT_EQ(r.PprofAddress, "0");
  EXPECT_EQ(r.Type, PluginType::kStreamingCollector);
  EXPECT_EQ(r.State, PluginResponseState::kPluginSuccess);
  EXPECT_EQ(r.Token, "abc");
  // The key comes back with "E" ahead of "N", as its keys are sorted. The 30 digits of "N" must
  // survive although they exceed 64 bits, so the number may not pass through an integer or a
  // double.
  EXPECT_EQ(r.PublicKey, R"({"E":65537,"N":123456789012345678901234567890})");
}

// Upper and lower case are tried in the outer object and in "Meta". The versions also swap forms:
// here the plugin version is the text "3" and the RPC version the number 1.
TEST(ResponseTest, KeysMatchWithoutRegardToCase) {
  Response r;
  ASSERT_EQ(Err(UnmarshalJSON(R"({"meta":{"VERSION":"3","rpcversion":1,"routingstrategy":1,)"
                              R"("name":"x"},"listenaddress":"h:1","STATE":2,)"
                              R"("errormessage":"bad config"})",
                              r)),
            "<ok>");
  EXPECT_EQ(r.Meta.Version.String(), "3.0.0");
  EXPECT_EQ(r.Meta.RPCVersion.String(), "1.0.0");
  EXPECT_EQ(r.Meta.RoutingStrategy, RoutingStrategyType::kSticky);
  EXPECT_EQ(r.Meta.Name, "x");
  EXPECT_EQ(r.ListenAddress, "h:1");
  // 2 has no enumerator and is still stored as it came, hence the comparison as an integer.
  EXPECT_EQ(static_cast<int>(r.State), 2);
  EXPECT_EQ(r.ErrorMessage, "bad config");
}

// Leaving "Meta" out is accepted, whereas a "Meta" without versions is refused, as the cases of
// the next test show.
TEST(ResponseTest, ResponseWithoutMetaHasEmptyMetadata) {
  Response r;
  ASSERT_EQ(Err(UnmarshalJSON(R"({"ListenAddress":"h:1","Type":1})", r)), "<ok>");
  EXPECT_EQ(r.Meta.Name, "");
  EXPECT_EQ(r.Meta.Version.String(), "0.0.0");
  EXPECT_EQ(r.Meta.ConcurrencyCount, 0);
  EXPECT_EQ(r.Type, PluginType::kProcessor);
  EXPECT_EQ(r.PublicKey, "");
}

TEST(ResponseTest, VersionsAsNumbersOrTexts) {
  // Takes the second half of the expected message from the version reader itself, so the test pins
  // the prefix and the text handed over, not the reader's wording. The text must be one that
  // FromString refuses, because its error is read unasked.
  auto semver_error = [](std::string_view prefix, std::string_view text) {
    return std::string(prefix) + FromString(text).error().Text();
  };
  struct Case {
    std::string version;  // JSON of "Version" ("" leaves it out)
    std::string rpc;      // JSON of "RPCVersion" ("" leaves it out)
    // The two wanted versions are compared only when `error` is empty.
    std::string want_version;
    std::string want_rpc;
    std::string error;
  };
  const std::string kVersion = "cannot parse plugin version semver: ";
  const std::string kRPC = "cannot parse RPC version semver: ";
  // The accepted rows show what the version reader tolerates: missing parts, a leading "v", spaces
  // around the text and leading zeros, so " v01.002.3 " reads as 1.2.3. In the refused rows the
  // JSON value is first printed, which is why [1,2] appears as "[1 2]". The last row fails
  // earlier, when 1e400 does not fit a double, and so carries the "cannot unmarshal json" prefix
  // instead of a version one.
  const std::vector<Case> cases = {
      {"2", "1", "2.0.0", "1.0.0", ""},
      {R"("v1.2")", R"("1")", "1.2.0", "1.0.0", ""},
      {R"("1.2.3-beta")", R"("1.0.1")", "1.2.3-beta", "1.0.1", ""},
      {"1.5", R"(" v01.002.3 ")", "1.5.0", "1.2.3", ""},
      {"1000000", "1", "", "", semver_error(kVersion, "1e+06")},
      {"", "1", "", "", semver_error(kVersion, "<nil>")},
      {"null", "1", "", "", semver_error(kVersion, "<nil>")},
      {"true", "1", "", "", semver_error(kVersion, "true")},
      {"[1,2]", "1", "", "", semver_error(kVersion, "[1 2]")},
      {"1", "", "", "", semver_error(kRPC, "<nil>")},
      {"1", R"("1.x")", "", "", semver_error(kRPC, "1.x")},
      {"1e400", "1", "", "",
       "cannot unmarshal json: json: cannot unmarshal number 1e400 into Go struct field "
       "PluginMeta.Version of type float64"},
  };
  for (const auto& c : cases) {
    std::string meta = "{";
    if (!c.version.empty()) meta += R"("Version":)" + c.version;
    // The comma is needed only if "Version" was written, that is, if the text is already longer
    // than the opening brace.
    if (!c.rpc.empty())
      meta += std::string(meta.size() > 1 ? "," : "") + R"("RPCVersion":)" + c.rpc;
    meta += "}";
    PluginMeta m;
    Result<> r = UnmarshalJSON(meta, m);
    if (!c.error.empty()) {
      EXPECT_EQ(Err(r), c.error) << meta;
      // A response carrying such metadata is refused with the same text.
      Response resp;
      EXPECT_EQ(Err(UnmarshalJSON(R"({"Meta":)" + meta + "}", resp)), c.error) << meta;
      continue;
    }
    ASSERT_EQ(Err(r), "<ok>") << meta;
    EXPECT_EQ(m.Version.String(), c.want_version) << meta;
    EXPECT_EQ(m.RPCVersion.String(), c.want_rpc) << meta;
  }
}

// The old values are set first so that leftovers would show: only "Exclusive" and the versions are
// in the JSON, and the name, count and content types must be back at their defaults.
TEST(ResponseTest, MetadataIsReplacedWhole) {
  PluginMeta m;
  m.Name = "old";
  m.ConcurrencyCount = 9;
  m.AcceptedContentTypes = {"a"};
  // Both versions have to be present; without them the read would fail and leave `m` as it was.
  ASSERT_EQ(Err(UnmarshalJSON(R"({"Version":1,"RPCVersion":1,"Exclusive":true})", m)), "<ok>");
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.ConcurrencyCount, 0);
  EXPECT_TRUE(m.AcceptedContentTypes.empty());
  EXPECT_TRUE(m.Exclusive);
}

TEST(ResponseTest, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors in the outer object come bare, those inside "Meta" start with "cannot unmarshal json:
  // ". A wrong field is named as "Response.State", a wrong value as a whole by its type,
  // "plugin.Response". "Meta":null gets through the field table and fails only at the version,
  // which prints as "<nil>".
  const std::vector<Case> cases = {
      {R"({"ListenAddress":5})",
       "json: cannot unmarshal number into Go struct field Response.ListenAddress of type string"},
      {R"({"State":"ok"})",
       "json: cannot unmarshal string into Go struct field Response.State of "
       "type plugin.PluginResponseState"},
      {R"({"PublicKey":"abc"})",
       "json: cannot unmarshal string into Go struct field Response.PublicKey of type "
       "rsa.PublicKey"},
      {R"({"Meta":{"Version":1,"RPCVersion":1,"ConcurrencyCount":"5"}})",
       "cannot unmarshal json: json: cannot unmarshal string into Go struct field "
       "PluginMeta.ConcurrencyCount of type int"},
      {R"({"Meta":{"Version":1,"RPCVersion":1,"RPCType":2.5}})",
       "cannot unmarshal json: json: cannot unmarshal number 2.5 into Go struct field "
       "PluginMeta.RPCType of type plugin.rpcType"},
      {R"({"Meta":"abc"})",
       "cannot unmarshal json: json: cannot unmarshal string into Go value "
       "of type PluginMeta"},
      {R"({"Meta":null})",
       "cannot parse plugin version semver: " + FromString("<nil>").error().Text()},
      {"[1]", "json: cannot unmarshal array into Go value of type plugin.Response"},
      {R"({"ListenAddress":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Response r;
    EXPECT_EQ(Err(UnmarshalJSON(c.text, r)), c.error) << c.text;
  }
  // A top-level null reads as nothing.
  Response r;
  // Set beforehand to show that null leaves existing fields alone instead of clearing them.
  r.ListenAddress = "kept";
  EXPECT_EQ(Err(UnmarshalJSON("null", r)), "<ok>");
  EXPECT_EQ(r.ListenAddress, "kept");
}

// The values 2 and 0 stand outside their enums and reach the fallback texts; 0 is also what
// RPCType holds when the key is absent.
TEST(ResponseTest, Words) {
  EXPECT_EQ(String(RoutingStrategyType::kLeastRecentlyUsed), "least-recently-used");
  EXPECT_EQ(String(RoutingStrategyType::kSticky), "sticky");
  EXPECT_EQ(String(RoutingStrategyType{2}), "");
  EXPECT_EQ(String(rpcType::kGRPC), "gRPC");
  EXPECT_EQ(String(rpcType::kGRPCStream), "gRPC-stream");
  EXPECT_EQ(String(rpcType{0}), "unknown RPC type");
}

TEST(MetricTypeTest, IsAMetricAndTakesNewData) {
  MetricType m;
  m.Namespace_ = core::metric::Namespace().AddStaticElements({"zelk", "test", "metric"});
  m.Version_.major = 2;
  m.Tags_ = {{"host", "a"}};
  m.Unit_ = "B";
  m.Description_ = "bytes";
  m.Data_ = pkg::value::Value(int64_t{1});
  // Despite its name AddData replaces: the 1 set above must be gone and only "two" remain.
  m.AddData(pkg::value::Value("two"));
  // Reading through the base class checks the overrides rather than the public fields they return.
  const core::metric::Metric& view = m;
  EXPECT_EQ(view.Namespace().String(), "/zelk/test/metric");
  EXPECT_EQ(view.Version().String(), "2.0.0");
  EXPECT_EQ(view.Tags(), (core::metric::Tags{{"host", "a"}}));
  EXPECT_EQ(view.Unit(), "B");
  EXPECT_EQ(view.Description(), "bytes");
  EXPECT_EQ(pkg::value::Sprint(view.Data()), "two");
  EXPECT_EQ(view.Config(), nullptr);
  EXPECT_TRUE(pkg::timefmt::IsZero(view.Timestamp()));
  EXPECT_TRUE(pkg::timefmt::IsZero(view.LastAdvertisedTime()));
}

}  // namespace
}  // namespace zelk::control::v1::plugin

namespace zelk::control::v1::plugin {
namespace {

// Compares the whole text, so the order of the keys and the spelling of "Unit_" with its
// underscore are part of what is fixed.
TEST(MetricTypeTest, JsonFormUsesItsOwnKeys) {
  MetricType m;
  m.Namespace_ = core::metric::Namespace().AddStaticElement("a").AddDynamicElement("host", "h");
  m.LastAdvertisedTime_ = pkg::timefmt::TimePoint(std::chrono::seconds(0));
  m.Version_ = *pkg::semverutil::FromString("2");
  m.Config_ = core::cdata::ConfigDataNode::New({{"k", core::ctypes::ConfigValueInt{1}}});
  m.Data_ = 1.5;
  m.Tags_ = {{"t", "v"}};
  m.Unit_ = "ms";
  m.Description_ = "<d>";
  m.Timestamp_ = pkg::timefmt::TimePoint(std::chrono::nanoseconds(1500000000));
  // The times are expected in UTC, so the zone is set for the process and tzset makes the C
  // library take it over. The setting outlasts this test.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(*m.MarshalJSON(),
            R"({"namespace":[{"Value":"a","Description":"","Name":""},)"
            R"({"Value":"*","Description":"h","Name":"host"}],)"
            R"("last_advertised_time":"1970-01-01T00:00:00Z","version":"2.0.0",)"
            R"("config":{"k":1},"data":1.5,"tags":{"t":"v"},"Unit_":"ms",)"
            R"("description":"\u003cd\u003e","timestamp":"1970-01-01T00:00:01.5Z"})");

  // An untouched metric shows the zero time as year 1, not 1970, and null in place of an empty
  // namespace, configuration, data and tag table.
  MetricType empty;
  EXPECT_EQ(*empty.MarshalJSON(),
            R"({"namespace":null,"last_advertised_time":"0001-01-01T00:00:00Z",)"
            R"("version":"0.0.0","config":null,"data":null,"tags":null,"Unit_":"",)"
            R"("description":"","timestamp":"0001-01-01T00:00:00Z"})");
}

TEST(MetricTypeTest, DataKindsInJson) {
  struct Case {
    pkg::value::Value data;
    std::string json;
  };
  // The rows pick values that a careless conversion would change: the largest uint64_t does not
  // fit a signed integer, 0.1f would grow extra digits as a double, and "&" is escaped. Four bytes
  // end in "==" because one byte is left after a group of three; empty bytes give an empty text,
  // not null. The map is given as b, a and must come out sorted.
  const Case cases[] = {
      {pkg::value::Value(), "null"},
      {true, "true"},
      {int32_t{-3}, "-3"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {0.1f, "0.1"},
      {1e21, "1e+21"},
      {"a&b", R"("a\u0026b")"},
      {BytesData("hi!?"), R"("aGkhPw==")"},
      {BytesData(""), R"("")"},
      {pkg::value::Value(pkg::value::List{1, "x"}), R"([1,"x"])"},
      {pkg::value::Value(pkg::value::Map{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
  };
  for (const auto& c : cases) {
    MetricType m;
    m.Data_ = c.data;
    auto text = m.MarshalJSON();
    ASSERT_TRUE(text) << c.json;
    // The search includes the key that follows, so the expected text must be the whole data value
    // and not just its beginning.
    EXPECT_NE(text->find(R"("data":)" + c.json + R"(,"tags")"), std::string::npos) << *text;
  }
  MetricType nan;
  // JSON has no form for NaN, so the whole metric fails to encode instead of carrying a
  // substitute.
  nan.Data_ = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan.MarshalJSON());
}

}  // namespace
}  // namespace zelk::control::v1::plugin
