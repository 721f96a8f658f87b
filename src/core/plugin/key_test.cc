#include "core/plugin/key.h"

#include <gtest/gtest.h>

#include "core/plugin/keyable.h"
#include "core/plugin/plugins_history.h"

namespace zelk::core::plugin {
namespace {

using pkg::semverutil::Version;

Version V(std::string_view text) { return pkg::semverutil::Parse(text).value(); }

PluginKey Key(PluginType t, std::string name, std::string_view version,
              RuntimeKind k = RuntimeKind::kLocal) {
  return PluginKey(t, std::move(name), V(version), k);
}

TEST(PluginKeyTest, TextForms) {
  PluginKey cpu = Key(PluginType::kCollector, "cpu", "1.2.0");
  EXPECT_EQ(cpu.String(), "collector/cpu/local/1.2.0");
  EXPECT_EQ(cpu.Name(), "cpu");
  EXPECT_EQ(cpu.Type(), PluginType::kCollector);
  EXPECT_EQ(cpu.TypeName(), "collector");
  EXPECT_EQ(cpu.Version(), V("1.2.0"));
  EXPECT_EQ(cpu.RuntimeKind(), RuntimeKind::kLocal);
  EXPECT_EQ(Key(PluginType::kPublisher, "file", "1.2.3-rc.1+b7", RuntimeKind::kEmbedded).String(),
            "publisher/file/embedded/1.2.3-rc.1+b7");
  EXPECT_EQ(PluginKey().String(), "collector//local/0.0.0");
  EXPECT_EQ(InvalidKey().String(), "invalid//invalid/0.0.0");
  EXPECT_EQ(static_cast<int>(InvalidKey().Type()), -1);
  EXPECT_EQ(static_cast<int>(InvalidKey().RuntimeKind()), -2);

  EXPECT_EQ(NewKeyV1("collector", "cpu", V("1.2.0")), "collector/cpu/1.2.0");
  EXPECT_EQ(NewKeyV1("processor", "tag", V("3.0.0-beta+x")), "processor/tag/3.0.0-beta+x");
}

TEST(PluginKeyTest, ParseKeyRoundTrip) {
  for (const PluginKey& k :
       {Key(PluginType::kCollector, "cpu_stats-2", "1.2.0"),
        Key(PluginType::kStreamingCollector, "logs", "0.0.1-alpha.2", RuntimeKind::kRemote),
        Key(PluginType::kPublisher, "nuv", "10.20.30+build.1", RuntimeKind::kUnknownV1)}) {
    auto back = ParseKey(k.String());
    ASSERT_TRUE(back.has_value()) << k.String() << ": " << back.error().Text();
    EXPECT_TRUE(back->Equals(k)) << k.String();
  }

  // Names SanitizeFilename changes come back changed and are then not the same key.
  struct Changed {
    std::string name;
    std::string back;
  } changed[] = {
      {"my.plugin", "my-plugin"}, {"a--b", "a-b"}, {"my plugin", "my-plugin"}, {"x:y", "x-y"}};
  for (const auto& c : changed) {
    PluginKey k = Key(PluginType::kCollector, c.name, "1.0.0");
    auto back = ParseKey(k.String());
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->Name(), c.back);
    EXPECT_FALSE(back->Equals(k)) << c.name;
  }

  // The tolerant version reader, the marker version included.
  auto loose = ParseKey("processor/tag/embedded/ v1.2 ");
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->String(), "processor/tag/embedded/1.2.0");
  auto any = ParseKey("collector/cpu/local/0.0.0-take-any-newer-version");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->Version(), pkg::semverutil::AnyNewerVersion());
}

TEST(PluginKeyTest, ParseKeyFailures) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"collector/cpu/1.2.0", "Invalid PluginKey string format"},
      {"collector/a/b/local/1.2.0", "Invalid PluginKey string format"},
      {"", "Invalid PluginKey string format"},
      {"collector/cpu/local/1.2.0/", "Invalid PluginKey string format"},
      {"///////", "Invalid PluginKey string format"},
      {"Collector/cpu/local/1.2.0",
       "parsing plugin type failed: invalid plugin type name given Collector"},
      // The type is checked before the version, the version before the runtime kind.
      {"bogus/cpu/nowhere/x.y", "parsing plugin type failed: invalid plugin type name given bogus"},
      {"collector/cpu/nowhere/1.2-rc1",
       "parsing version failed: Short version cannot contain PreRelease/Build meta data"},
      {"collector/cpu/nowhere/1.2.0",
       "parsing runtime failed: Cannot parse nowhere as plugin.RuntimeKind"},
      {"collector/cpu/invalid/1.2.0",
       "parsing runtime failed: Cannot parse invalid as plugin.RuntimeKind"},
  };
  for (const auto& c : cases) {
    auto r = ParseKey(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
    EXPECT_TRUE(r.value_or(InvalidKey()).Equals(InvalidKey()));
  }
  // The version reader's own error is wrapped and stays reachable.
  auto bad = ParseKey("collector/cpu/local/1.2.x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("parsing version failed: ")) << bad.error().Text();
  ASSERT_NE(bad.error().Cause(), nullptr);
  EXPECT_EQ("parsing version failed: " + bad.error().Cause()->Text(), bad.error().Text());
}

TEST(PluginKeyTest, GTE) {
  PluginKey base = Key(PluginType::kCollector, "cpu", "1.2.0");
  struct Case {
    std::string name;
    PluginKey other;
    bool want;
  } cases[] = {
      {"older", Key(PluginType::kCollector, "cpu", "1.1.9"), true},
      {"same", Key(PluginType::kCollector, "cpu", "1.2.0"), true},
      {"newer", Key(PluginType::kCollector, "cpu", "1.2.1"), false},
      {"other kind", Key(PluginType::kCollector, "cpu", "1.2.0", RuntimeKind::kRemote), false},
      {"other kind, older", Key(PluginType::kCollector, "cpu", "1.0.0", RuntimeKind::kEmbedded),
       false},
      {"unknown-v1 matches every kind",
       Key(PluginType::kCollector, "cpu", "1.2.0", RuntimeKind::kUnknownV1), true},
      {"other type", Key(PluginType::kProcessor, "cpu", "1.0.0"), false},
      {"other name", Key(PluginType::kCollector, "cpu2", "1.0.0"), false},
      {"pre-release ranks below", Key(PluginType::kCollector, "cpu", "1.2.0-rc.1"), true},
      {"build ignored", Key(PluginType::kCollector, "cpu", "1.2.0+build.5"), true},
      {"the marker ranks below", Key(PluginType::kCollector, "cpu", "0.0.0-take-any-newer-version"),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(base.GTE(c.other), c.want) << c.name;

  EXPECT_FALSE(Key(PluginType::kCollector, "cpu", "1.2.0-rc.1").GTE(base));
  EXPECT_TRUE(Key(PluginType::kCollector, "cpu", "1.2.0", RuntimeKind::kUnknownV1)
                  .GTE(Key(PluginType::kCollector, "cpu", "1.0.0", RuntimeKind::kRemote)));
  EXPECT_TRUE(Key(PluginType::kCollector, "cpu", "1.2.0", RuntimeKind::kEmbedded)
                  .GTE(Key(PluginType::kCollector, "cpu", "1.2.0", RuntimeKind::kUnknownV1)));

  // Keys that differ only in build identifiers: not Equals, yet each GTE the other.
  PluginKey b5 = Key(PluginType::kCollector, "cpu", "1.2.0+build.5");
  EXPECT_FALSE(b5.Equals(base));
  EXPECT_TRUE(b5.GTE(base));
  EXPECT_TRUE(base.GTE(b5));

  // Different out-of-range numbers print the same word and pass the type and kind steps.
  PluginKey seven(static_cast<PluginType>(7), "x", V("1.0.0"), static_cast<RuntimeKind>(5));
  PluginKey nine(static_cast<PluginType>(9), "x", V("1.0.0"), static_cast<RuntimeKind>(8));
  EXPECT_TRUE(seven.GTE(nine));
  EXPECT_TRUE(seven.Equals(nine));
  EXPECT_EQ(seven.String(), "invalid/x/invalid/1.0.0");
}

// A record the key is built from through the Keyable view.
class FakeKeyable final : public Keyable {
 public:
  std::string Name() const override { return "cpu"; }
  plugin::RuntimeKind RuntimeKind() const override { return RuntimeKind::kEmbedded; }
  std::string TypeName() const override { return "collector"; }
  pkg::semverutil::Version Version() const override { return V("2.0.0"); }
};

TEST(PluginKeyTest, KeyOfAKeyable) {
  FakeKeyable k;
  const Keyable& view = k;
  PluginKey key(ToPluginType(view.TypeName()).value(), view.Name(), view.Version(),
                view.RuntimeKind());
  EXPECT_EQ(key.String(), "collector/cpu/embedded/2.0.0");
}

}  // namespace
}  // namespace zelk::core::plugin
