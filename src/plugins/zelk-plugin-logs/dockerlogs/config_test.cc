// Reading the configuration over its defaults, and the rules that pick the containers followed.
#include "plugins/zelk-plugin-logs/dockerlogs/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/timefmt/timefmt.h"

namespace zelk::plugins::logs::dockerlogs {
namespace {

using ::testing::HasSubstr;
namespace docker = pkg::docker;

TEST(DockerLogsConfig, DefaultsAndTheirOverrides) {
  // Since is written to the whole second, so a parse at 12:00:05.7 gives 12:00:05, which is
  // earlier than the clock read just before it. Stepping back one second keeps the comparison
  // below from failing on that cut.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto c = ParseConfiguration("{}");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Endpoint, "unix:///var/run/docker.sock");
  EXPECT_EQ(c->Timeout.count(), std::chrono::nanoseconds(std::chrono::seconds(15)).count());
  EXPECT_EQ(c->RetryInterval.count(), std::chrono::nanoseconds(std::chrono::seconds(60)).count());
  EXPECT_FALSE(c->Multiline);
  ASSERT_EQ(c->Logs.size(), 1u);
  EXPECT_TRUE(c->Logs[0].FilterValues.empty());
  // Checked with ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(c->Logs[0].Options);
  const auto& o = *c->Logs[0].Options;
  EXPECT_TRUE(o.ShowStdout && o.ShowStderr && o.Follow);
  EXPECT_FALSE(o.Timestamps || o.Details);
  EXPECT_EQ(o.Tail, "all");
  EXPECT_EQ(o.Until, "");
  // Read back to a point in time instead of compared as text, since the text carries the zone
  // offset of the machine running the test.
  auto since = pkg::timefmt::ParseRFC3339(o.Since);
  ASSERT_TRUE(since) << o.Since;
  EXPECT_GE(*since, before);

  // A bare number means seconds: 5 and "5s" both come out as 5,000,000,000 ns.
  for (const char* raw : {R"({"timeout":"5s"})", R"({"timeout":5})"}) {
    auto t = ParseConfiguration(raw);
    ASSERT_TRUE(t) << raw;
    EXPECT_EQ(t->Timeout.count(), std::chrono::nanoseconds(std::chrono::seconds(5)).count());
  }
  // Zero and empty values count as not given, so the defaults of 15 s, 60 s and the local socket
  // stand; a timeout can't be switched off by writing 0.
  auto zero = ParseConfiguration(R"({"timeout":0,"retry_interval":"0s","endpoint":""})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Timeout.count(), std::chrono::nanoseconds(std::chrono::seconds(15)).count());
  EXPECT_EQ(zero->RetryInterval.count(),
            std::chrono::nanoseconds(std::chrono::seconds(60)).count());
  EXPECT_EQ(zero->Endpoint, "unix:///var/run/docker.sock");

  // The first entry reads over the default one; later ones start empty.
  auto two = ParseConfiguration(
      R"({"logs":[{"filters":{"name":{"web":true}}},{"options":{"tail":"10"},"allow_tty":true}]})");
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_EQ(two->Logs.size(), 2u);
  EXPECT_TRUE(two->Logs[0].Options->ShowStdout);
  EXPECT_EQ(two->Logs[0].Options->Tail, "all");
  EXPECT_FALSE(two->Logs[0].Options->Since.empty());
  EXPECT_EQ(two->Logs[0].FilterValues.at("name").count("web"), 1u);
  // This entry has an options object, so it gets no defaults: only the tail it names is set and
  // both streams stay off. pumpLogs replaces the empty Since with the time at which it makes the
  // pump.
  EXPECT_FALSE(two->Logs[1].Options->ShowStdout);
  EXPECT_FALSE(two->Logs[1].Options->ShowStderr);
  EXPECT_EQ(two->Logs[1].Options->Since, "");
  EXPECT_EQ(two->Logs[1].Options->Tail, "10");
  EXPECT_TRUE(two->Logs[1].AllowTTY);
  EXPECT_TRUE(two->Logs[1].FilterValues.empty());
  // A later entry without options gets the defaults.
  auto third = ParseConfiguration(R"({"logs":[{},{"allow_tty":true}]})");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Logs[1].Options->ShowStdout);
  EXPECT_FALSE(third->Logs[1].Options->Since.empty());
  // An options object in the first entry changes only the keys it names.
  auto first = ParseConfiguration(R"({"logs":[{"options":{"ShowStderr":false}}]})");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Logs[0].Options->ShowStdout);
  EXPECT_FALSE(first->Logs[0].Options->ShowStderr);

  // An empty list and null both remove the default entry, while a missing key keeps it. With no
  // entries left, LogsPump doesn't ask MatchToFilters at all: it follows containers with
  // DefaultContainerLogsOptions.
  for (const char* raw : {R"({"logs":[]})", R"({"logs":null})"}) {
    auto none = ParseConfiguration(raw);
    ASSERT_TRUE(none) << raw;
    EXPECT_TRUE(none->Logs.empty()) << raw;
  }
  // The list form keeps each string whole as one value, so "a=b" isn't split here and the label
  // filter holds two values.
  auto list = ParseConfiguration(R"({"logs":[{"filters":{"label":["a=b","c"]}}]})");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Logs[0].FilterValues.at("label").size(), 2u);
  // An empty object is enough to turn joining on with its own defaults; without the key, Multiline
  // stays unset, as checked at the top.
  auto ml = ParseConfiguration(R"({"multiline":{}})");
  ASSERT_TRUE(ml);
  ASSERT_TRUE(ml->Multiline);
  EXPECT_EQ(ml->Multiline->Match, "nonfirst");
}

TEST(DockerLogsConfig, RefusedConfigurations) {
  // Each pair holds a document and the start of its error text. For the two durations only the
  // prefix is given, because the decoder's own wording follows it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"logs":[{"filters":7}]})",
       "can't parse filters in docker logs configuraton: invalid filter"},
      {R"({"logs":[{"filters":{"name":"web"}}]})",
       "can't parse filters in docker logs configuraton: invalid filter"},
      {R"({"logs":[{"filters":{"name":[1]}}]})",
       "can't parse filters in docker logs configuraton: invalid filter"},
      {R"({"timeout":"soon"})", "can't unmarshal docker json: "},
      {R"({"retry_interval":"1 minute"})", "can't unmarshal docker json: "},
      {R"({"multiline":{"match":"middle"}})",
       "can't setup multiline in docker logs configuraton: invalid value for multiline match"},
  };
  for (const auto& [raw, want] : cases) {
    auto c = ParseConfiguration(raw);
    ASSERT_FALSE(c) << raw;
    EXPECT_THAT(c.error().Text(), ::testing::StartsWith(want)) << raw;
  }
}

// Built to pass checkContainer as it stands: no terminal, a supported log driver and no LOGS
// variable unless the caller adds one. Names are passed with their leading slash, which the pump
// cuts off before it tags lines.
docker::ContainerJSON Container(std::string id, std::string name,
                                std::map<std::string, std::string> labels = {},
                                std::vector<std::string> env = {}) {
  docker::ContainerJSON c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.State = {.Status = "running", .ExitCode = 0};
  // The image and the exposed port are what the ancestor and expose cases below look for; changing
  // them changes those results.
  c.Config = docker::ContainerConfig{.Tty = false,
                                     .Env = std::move(env),
                                     .Labels = std::move(labels),
                                     .Image = "local/busybox:1",
                                     .ExposedPorts = {"80/tcp"}};
  c.HostConfig = docker::ContainerHostConfig{.LogType = "json-file", .PortBindings = {}};
  return c;
}

// Goes through the real parser, so the filters and default options are those a running plugin
// would have. A function that returns a value can't use ASSERT, so a refused document is reported
// and gives an empty list.
std::vector<Filter> Entries(const std::string& raw) {
  auto c = ParseConfiguration(raw);
  EXPECT_TRUE(c) << raw << ": " << c.error().Text();
  return c ? c->Logs : std::vector<Filter>{};
}

TEST(DockerLogsSelection, FiltersAcceptAsTheEngineWould) {
  // Newest first, as the engine lists them.
  const std::vector<std::string> running = {"cccccccccccc", "bbbbbbbbbbbb", "aaaaaaaaaaaa"};
  // The ids are 16 characters long and only their first 12 appear in the running list, so a match
  // on id, since or before has to shorten them first.
  const auto newest = Container("cccccccccccc1111", "/web-1", {{"a", "b"}});
  const auto middle = Container("bbbbbbbbbbbb2222", "/web", {{"a", "c"}});
  const auto oldest = Container("aaaaaaaaaaaa3333", "/db");
  struct Case {
    std::string logs;
    // Points at the containers above, which must outlive the table.
    const docker::ContainerJSON* container;
    bool accepted;
  };
  // since and before go by position in the running list and leave out the named container itself.
  // With c at 0, b at 1 and a at 2, since a takes c but not a, and before c takes a. An id that
  // isn't listed, or no id, refuses. Names are unanchored patterns: "web" finds "/web-1", "^/web$"
  // doesn't.
  const std::vector<Case> cases = {
      {R"([{"filters":{"name":{"web":true}}}])", &newest, true},
      {R"([{"filters":{"name":{"web":true}}}])", &middle, true},
      {R"([{"filters":{"name":{"web":true}}}])", &oldest, false},
      {R"([{"filters":{"name":{"^/web$":true}}}])", &newest, false},
      {R"([{"filters":{"label":{"a=b":true}}}])", &newest, true},
      {R"([{"filters":{"label":{"a=b":true}}}])", &middle, false},
      {R"([{"filters":{"label":{"a":true}}}])", &middle, true},
      {R"([{"filters":{"label":{"a":true}}}])", &oldest, false},
      {R"([{}])", &oldest, true},
      {R"([{"filters":{"colour":{"red":true}}}])", &oldest, true},
      {R"([{"filters":{"id":{"bbbbbbbbbbbb":true}}}])", &middle, true},
      {R"([{"filters":{"id":{"bbbbbbbbbbbb":true}}}])", &newest, false},
      {R"([{"filters":{"since":{"cccccccccccc":true}}}])", &newest, false},
      {R"([{"filters":{"since":{"cccccccccccc":true}}}])", &oldest, false},
      {R"([{"filters":{"since":{"aaaaaaaaaaaa":true}}}])", &newest, true},
      {R"([{"filters":{"since":{"aaaaaaaaaaaa":true}}}])", &oldest, false},
      {R"([{"filters":{"before":{"aaaaaaaaaaaa":true}}}])", &middle, false},
      {R"([{"filters":{"before":{"cccccccccccc":true}}}])", &oldest, true},
      {R"([{"filters":{"since":{"dddddddddddd":true}}}])", &newest, false},
      {R"([{"filters":{"since":{}}}])", &newest, false},
      {R"([{"filters":{"status":["running"],"ancestor":["busybox"]}}])", &oldest, true},
      {R"([{"filters":{"exited":["0"],"expose":["80/tcp"]}}])", &oldest, true},
      {R"([{"filters":{"publish":["80"]}}])", &oldest, false},
  };
  for (const auto& c : cases) {
    auto entries = Entries(R"({"logs":)" + c.logs + "}");
    EXPECT_EQ(MatchToFilters(entries, running, *c.container).has_value(), c.accepted)
        << c.logs << " " << c.container->Name;
  }
  // No entries means no match here; matchNewContainer handles an empty configuration before it
  // gets this far.
  EXPECT_FALSE(MatchToFilters({}, running, oldest));

  // The first entry in configuration order wins.
  auto entries =
      Entries(R"({"logs":[{"filters":{"name":["db"]},"allow_tty":true,"exclude_variables":["x"]},)"
              R"({"options":{"tail":"5"}}]})");
  // Both entries accept "/db", the second having no filters, so the tail tells which one was used:
  // "all" from the first, "5" from the second.
  auto db = MatchToFilters(entries, running, oldest);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->AllowTTY);
  EXPECT_EQ(db->ExcludeVars, std::vector<std::string>{"x"});
  EXPECT_EQ(db->Opts.Tail, "all");
  // "/web-1" fails the first entry's name filter and falls to the second, which must bring nothing
  // over from the first, such as its allow_tty.
  auto web = MatchToFilters(entries, running, newest);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Opts.Tail, "5");
  EXPECT_FALSE(web->AllowTTY);
}

TEST(DockerLogsSelection, UnknownFilterKeysAreLogged) {
  // Installed before the match so that the line it logs is caught.
  auto sink = pkg::log::CaptureForTest();
  auto entries = Entries(R"({"logs":[{"filters":{"colour":{"red":true}}}]})");
  // An unknown key doesn't narrow the choice: the container is still accepted, and the log line is
  // the only sign of a mistyped filter.
  EXPECT_TRUE(MatchToFilters(entries, {}, Container("aaaaaaaaaaaa", "/x")));
  auto logged = sink->WithMessage("unknown filter key type");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, pkg::log::Level::kInfo);
}

TEST(DockerLogsSelection, OptOutsAndChecks) {
  struct Case {
    std::map<std::string, std::string> labels;
    std::vector<std::string> env;
    std::vector<std::string> exclude;
    bool ignored;
  };
  // A rule without "=" asks for an empty value. With team=web, the rule "team" names the label,
  // finds "web" instead of "" and settles the answer, so "team=web" after it isn't reached.
  // "other=x" names no label here and is passed over. The variable name LOGS is case-sensitive,
  // its value isn't.
  const std::vector<Case> cases = {
      {{}, {"LOGS=IGNORE"}, {}, true},
      {{}, {"logs=ignore"}, {}, false},
      {{}, {"LOGS=keep"}, {}, false},
      {{{"team", ""}}, {}, {"team"}, true},
      {{{"team", "web"}}, {}, {"team", "team=web"}, false},
      {{{"team", "Web"}}, {}, {"team=web"}, true},
      {{{"team", "web"}}, {}, {"other=x", "team=db"}, false},
      {{{"", "x"}}, {}, {"=x"}, false},
      {{}, {}, {"team"}, false},
  };
  for (const auto& c : cases) {
    // The failure text takes env[0] when there are no rules, so a new row needs at least one rule
    // or one variable.
    EXPECT_EQ(ignoreContainer(Container("a", "/a", c.labels, c.env), c.exclude), c.ignored)
        << (c.exclude.empty() ? c.env[0] : c.exclude[0]);
  }
  // With no Config there is neither environment nor labels to read, and the container isn't
  // ignored.
  docker::ContainerJSON bare;
  EXPECT_FALSE(ignoreContainer(bare, {"x"}));

  auto sink = pkg::log::CaptureForTest();
  // Fails two checks at once, so the message shows their order: the terminal is refused first, and
  // only when it is allowed does the environment decide.
  auto tty = Container("a", "/a", {}, {"LOGS=ignore"});
  tty.Config->Tty = true;
  EXPECT_EQ(checkContainer(tty, false, {}), "Ignored: tty enabled");
  EXPECT_EQ(checkContainer(tty, true, {}), "Ignored: environ ignore");
  auto plain = Container("a", "/a");
  EXPECT_EQ(checkContainer(plain, false, {}), std::nullopt);
  for (const char* driver : {"syslog", "none", ""}) {
    plain.HostConfig->LogType = driver;
    EXPECT_EQ(checkContainer(plain, false, {}), "Ignored: log driver not supported") << driver;
  }
  plain.HostConfig->LogType = "journald";
  EXPECT_EQ(checkContainer(plain, false, {}), std::nullopt);
  // A container without a HostConfig names no driver and is refused like one with an empty driver
  // name.
  plain.HostConfig.reset();
  EXPECT_EQ(checkContainer(plain, false, {}), "Ignored: log driver not supported");
  EXPECT_EQ(sink->WithMessage("Ignored: log driver not supported")[0].level,
            pkg::log::Level::kDebug);
}

TEST(DockerLogsSelection, StreamTypes) {
  // The length of 8 is needed because the header holds zero bytes; without it the string would end
  // after the first. The first byte is the stream and the last four the payload size, here 3,
  // which ReadFrames works out itself.
  EXPECT_EQ(getStreamType(std::string("\x01\0\0\0\0\0\0\x03", 8)).first, "stdout");
  EXPECT_EQ(getStreamType(std::string("\x02\0\0\0\0\0\0\x03", 8)).first, "stderr");
  auto [name, err] = getStreamType(std::string("\x03\0\0\0\0\0\0\x03", 8));
  EXPECT_EQ(name, "unknown");
  ASSERT_TRUE(err);
  // ReadFrames hands on the lines it holds and then fails with this error, after which the pump is
  // retried once RetryInterval has passed.
  EXPECT_EQ(err->Text(), "unknown stream type: 3");
}

}  // namespace
}  // namespace zelk::plugins::logs::dockerlogs
