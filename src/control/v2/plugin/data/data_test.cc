/*
 * Checks how a plugin's handshake is read from JSON and how a PluginBase answers before and after
 * it receives one. The first tests parse texts into a Response and compare fields or errors. The
 * later ones build the Response by hand, hand it to a base and watch the getters switch over, then
 * test what copies share and what they do not.
 */
#include <gtest/gtest.h>

#include <memory>

#include "control/v2/plugin/data/plugin_base.h"
#include "control/v2/plugin/data/response.h"

namespace zelk::control::v2::plugin::data {
namespace {

using core::plugin::PluginState;
using core::plugin::PluginType;

// For version texts known to parse; the result is unwrapped without a check.
pkg::semverutil::Version V(std::string_view text) { return pkg::semverutil::Parse(text).value(); }

TEST(ResponseTest, ReadsAFullHandshake) {
  Response r;
  // "Extra" is read by no expectation below; it is there to show that a further key does not make
  // the document fail.
  ASSERT_TRUE(UnmarshalJSON(R"({"Meta":{"RPCVersion":"2.0.0"},
      "Plugin":{"Name":"cpu","Version":"1.2.3-rc.1","Type":3},
      "Constraints":{"InstancesLimit":2,"TasksLimit":5},
      "GRPC":{"IP":"127.0.0.1","Port":4567,"TLSEnabled":true},
      "Profiling":{"Enabled":true,"Location":"127.0.0.1:9000"},
      "Stats":{"Enabled":true,"IP":"127.0.0.1","Port":9001},
      "Extra":[1,2]})",
                            r));
  EXPECT_EQ(r.Meta.RPCVersion, "2.0.0");
  EXPECT_EQ(r.Plugin.Name, "cpu");
  // The pre-release part survives the way from text to version and back.
  EXPECT_EQ(r.Plugin.Version.String(), "1.2.3-rc.1");
  // The type travels as a number: 3 is the streaming collector, and 2 in the next test is the
  // publisher.
  EXPECT_EQ(r.Plugin.Type, PluginType::kStreamingCollector);
  EXPECT_EQ(r.Constraints.InstancesLimit, 2);
  EXPECT_EQ(r.Constraints.TasksLimit, 5);
  EXPECT_EQ(r.GRPC.IP, "127.0.0.1");
  EXPECT_EQ(r.GRPC.Port, 4567);
  EXPECT_TRUE(r.Profiling.Enabled);
  EXPECT_EQ(r.Profiling.Location, "127.0.0.1:9000");
  EXPECT_TRUE(r.Stats.Enabled);
  EXPECT_EQ(r.Stats.Port, 9001);
}

TEST(ResponseTest, KeysMatchWithoutRegardToCase) {
  Response r;
  // Lower-case and upper-case keys fill the same fields as the mixed-case ones above.
  ASSERT_TRUE(UnmarshalJSON(
      R"({"plugin":{"name":"x","version":"1.2.0","TYPE":2},"grpc":{"ip":"::1","port":7}})", r));
  EXPECT_EQ(r.Plugin.Name, "x");
  EXPECT_EQ(r.Plugin.Version.String(), "1.2.0");
  EXPECT_EQ(r.Plugin.Type, PluginType::kPublisher);
  EXPECT_EQ(r.GRPC.IP, "::1");
  EXPECT_EQ(r.GRPC.Port, 7);
}

TEST(ResponseTest, RefusesBadDocuments) {
  // A version without its patch part, a version that is no text, a port that is a text and a
  // document that is no JSON.
  for (std::string_view doc :
       {R"({"plugin":{"name":"x","version":"1.2","type":0}})", R"({"Plugin":{"Version":3}})",
        R"({"GRPC":{"Port":"80"}})", "not json"}) {
    // A new Response for each document, so that nothing read from one can affect the next.
    Response r;
    EXPECT_FALSE(UnmarshalJSON(doc, r)) << doc;
  }
  Response r;
  auto bad = UnmarshalJSON(R"({"Plugin":{"Version":3}})", r);
  ASSERT_FALSE(bad);
  // The whole text is compared, so a change of wording breaks this test. The version given is the
  // JSON number 3 where a text is needed.
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal number into Go value of type string");
}

TEST(PluginBaseTest, RequestedIdentityUntilAHandshakeArrives) {
  auto details = std::make_shared<core::Details>();
  details->Path = "/opt/plugins/cpu";
  PluginBase base("cpu", PluginType::kCollector, V("1.0.0"), details);
  EXPECT_EQ(base.Name(), "cpu");
  EXPECT_EQ(base.Type(), PluginType::kCollector);
  EXPECT_EQ(base.TypeName(), "collector");
  EXPECT_EQ(base.Version().String(), "1.0.0");
  // Limits come only from a handshake, so they are 0 until there is one.
  EXPECT_EQ(base.InstancesLimit(), 0);
  EXPECT_EQ(base.TasksLimit(), 0);
  EXPECT_FALSE(base.PluginResponse().has_value());

  auto response = std::make_shared<Response>();
  // Differs from the requested name, version and type in every part, so each getter below shows
  // which source it used.
  response->Plugin = {.Name = "cpu-x", .Version = V("2.1.0"), .Type = PluginType::kPublisher};
  response->Constraints = {.InstancesLimit = 3, .TasksLimit = 4};
  base.SetResponse(response);
  EXPECT_EQ(base.Name(), "cpu-x");
  EXPECT_EQ(base.Version().String(), "2.1.0");
  // The base was made as a collector; the handshake's type wins.
  EXPECT_EQ(base.TypeName(), "publisher");
  EXPECT_EQ(base.InstancesLimit(), 3);
  EXPECT_EQ(base.TasksLimit(), 4);

  // The copies are the caller's own.
  auto copy = base.PluginResponse();
  ASSERT_TRUE(copy);
  // Changes only the returned copy, which the base does not look at again.
  copy->Plugin.Name = "changed";
  EXPECT_EQ(base.Name(), "cpu-x");
  auto details_copy = base.PluginDetails();
  ASSERT_TRUE(details_copy);
  details_copy->Path = "elsewhere";
  // The caller's own pointer still sees the old path, so PluginDetails copied the record and did
  // not share it.
  EXPECT_EQ(details->Path, "/opt/plugins/cpu");

  // A copy of the base shares the details; UpdateDetails writes the shared record.
  PluginBase other = base;
  other.UpdateDetails([](core::Details& d) { d.Signed = true; });
  // Seen through the first pointer although the change was made through the copied base.
  EXPECT_TRUE(details->Signed);
  // The copy took over the handshake too, otherwise this would be "cpu".
  EXPECT_EQ(other.Name(), "cpu-x");
}

TEST(PluginBaseTest, TypeOutsideTheFourIsInvalidAndNoDetailsIsNone) {
  // 7 is none of the four types, and the null pointer stands for a plugin without details.
  PluginBase base("x", static_cast<PluginType>(7), V("1.0.0"), nullptr);
  EXPECT_EQ(base.TypeName(), "invalid");
  EXPECT_FALSE(base.PluginDetails().has_value());
  base.UpdateDetails([](core::Details& d) { d.Signed = true; });  // nothing to change
}

TEST(PluginWithStateTest, KeepsTheLastState) {
  PluginWithState s;
  // A new instance starts as invalid until a state is set.
  EXPECT_EQ(s.State(), PluginState::kInvalid);
  s.SetState(PluginState::kRunning);
  EXPECT_EQ(s.State(), PluginState::kRunning);
}

}  // namespace
}  // namespace zelk::control::v2::plugin::data
