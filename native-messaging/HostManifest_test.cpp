#include "native-messaging/HostManifest.h"

#include <gtest/gtest.h>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/socket/Branding.h"

namespace velmora {
namespace {

using nlohmann::json;

const std::string bridgePath = "/usr/libexec/velmora/velmora-bridge";

json ourManifest() {
  return *HostManifest::make(Branding::hostID, bridgePath, Branding::chromeExtensionIDs());
}

TEST(HostManifestTest, HostNamesFollowTheBrowsersRule) {
  for (std::string_view name : {"com.velmora.bridge", "a", "a_b.c9", "9.x"}) {
    EXPECT_TRUE(HostManifest::isValidName(name)) << name;
  }
  for (std::string_view name : {"", ".com.velmora", "com.velmora.", "com..velmora", "Com.velmora", "com-velmora",
                                "com.velmora/bridge", "com velmora"}) {
    EXPECT_FALSE(HostManifest::isValidName(name)) << name;
  }
  for (std::string_view name : HostManifest::ourHostNames()) EXPECT_TRUE(HostManifest::isValidName(name)) << name;
}

TEST(HostManifestTest, OurManifestIsOneABrowserAccepts) {
  const json manifest = ourManifest();
  EXPECT_EQ(manifest["name"], Branding::hostID);
  EXPECT_EQ(manifest["type"], "stdio");
  EXPECT_EQ(manifest["path"], bridgePath);
  EXPECT_FALSE(manifest["description"].get<std::string>().empty());
  ASSERT_EQ(manifest["allowed_origins"].size(), Branding::chromeExtensionIDs().size());
  EXPECT_EQ(manifest["allowed_origins"][0], "chrome-extension://" + std::string(Branding::devChromeExtensionID) + "/");
  EXPECT_EQ(HostManifest::problems(manifest, Branding::hostID, Branding::chromeExtensionIDs()),
            std::vector<std::string>());
  EXPECT_TRUE(HostManifest::isOurs(manifest));
  // The file's text reads back as the same manifest.
  EXPECT_EQ(readJson(HostManifest::text(manifest)), manifest);
  EXPECT_TRUE(HostManifest::text(manifest).ends_with("}\n"));
}

TEST(HostManifestTest, PathIsEscapedInTheFileText) {
  const std::string path = "/opt/Vel \"mora\"\\x\t\xC3\xA9/velmora-bridge";
  const auto manifest = HostManifest::make(Branding::hostID, path, Branding::chromeExtensionIDs());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  const auto text = HostManifest::text(*manifest);
  EXPECT_NE(text.find(R"("/opt/Vel \"mora\"\\x\t)"), std::string::npos) << text;
  EXPECT_EQ((*readJson(text))["path"], path);
}

TEST(HostManifestTest, MakeRefusesWhatABrowserWouldRefuse) {
  const std::vector<std::string_view> ours = Branding::chromeExtensionIDs();
  const std::vector<std::string_view> badID = {"kfbmhcjpaeodlgniebhafkcmpojdgilq"};  // "q" is past "p"
  const struct {
    std::string_view name;
    std::string_view host;
    std::string path;
    const std::vector<std::string_view>& extensions;
    std::string_view message;
  } kCases[] = {
      {"invalid host name", "com.Velmora", bridgePath, ours, "invalid host name \"com.Velmora\""},
      {"relative path", Branding::hostID, "bin/velmora-bridge", ours, "is not absolute"},
      {"path not UTF-8", Branding::hostID, "/opt/\xFF/velmora-bridge", ours, "is not UTF-8"},
      {"invalid extension", Branding::hostID, bridgePath, badID, "invalid extension identifier"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto made = HostManifest::make(c.host, c.path, c.extensions);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().find(c.message), std::string::npos) << made.error();
  }
}

TEST(HostManifestTest, ProblemsNameEachThingABrowserRefuses) {
  const std::string ourOrigin = HostManifest::allowedOrigin(Branding::devChromeExtensionID);
  const struct {
    std::string_view name;
    std::function<void(json&)> change;
    std::string_view problem;
  } kCases[] = {
      {"other name", [](json& m) { m["name"] = "com.other.host"; }, R"("name" is "com.other.host", not)"},
      {"invalid name", [](json& m) { m["name"] = "com..velmora"; }, "is not a valid host name"},
      {"no name", [](json& m) { m.erase("name"); }, R"("name" is missing)"},
      {"empty description", [](json& m) { m["description"] = ""; }, R"("description" is missing or empty)"},
      {"other type", [](json& m) { m["type"] = "pipe"; }, R"("type" is not "stdio")"},
      {"relative path", [](json& m) { m["path"] = "velmora-bridge"; }, "is not absolute"},
      {"path not text", [](json& m) { m["path"] = 7; }, R"("path" is missing or not a string)"},
      {"origins not a list", [](json& m) { m["allowed_origins"] = ""; }, "is missing or not a list"},
      {"wildcard origin", [](json& m) { m["allowed_origins"].push_back("chrome-extension://*/"); },
       R"(allowed origin "chrome-extension://*/" is not)"},
      {"origin without slash",
       [&](json& m) { m["allowed_origins"].push_back(ourOrigin.substr(0, ourOrigin.size() - 1)); },
       "is not \"chrome-extension://<extension id>/\""},
      {"origin with a path", [&](json& m) { m["allowed_origins"].push_back(ourOrigin + "x/"); }, "is not"},
      {"upper-case identifier",
       [](json& m) { m["allowed_origins"].push_back("chrome-extension://KFBMHCJPAEODLGNIEBHAFKCMPOJDGILN/"); },
       "is not"},
      {"our extension missing", [](json& m) { m["allowed_origins"] = json::array(); },
       "does not allow the extension \"chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json manifest = ourManifest();
    c.change(manifest);
    const auto problems = HostManifest::problems(manifest, Branding::hostID, Branding::chromeExtensionIDs());
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
  }
  EXPECT_EQ(HostManifest::problems(json::array(), Branding::hostID, {}),
            std::vector<std::string>{"it is not a JSON object"});
}

TEST(HostManifestTest, AddOnIdsHaveFirefoxsForms) {
  const std::string longest = "x@" + std::string(78, 'a');
  const std::string tooLong = longest + "a";
  for (std::string_view id : std::initializer_list<std::string_view>{
           "extension@velmora.app", "a@b", "@velmora.app", "my_addon-1.0@example.org",
           "{0B9A7C2E-1d3f-4a5b-8c6d-7e8f9a0b1c2d}", longest}) {
    EXPECT_TRUE(HostManifest::isValidAddonID(id)) << id;
    EXPECT_FALSE(HostManifest::isValidExtensionID(id)) << id;
  }
  for (std::string_view id : std::initializer_list<std::string_view>{
           "", "extension", "extension@", "a b@velmora.app", "a@b@c", "ext@velmora/app",
           "{0b9a7c2e-1d3f-4a5b-8c6d-7e8f9a0b1c2}", "0b9a7c2e-1d3f-4a5b-8c6d-7e8f9a0b1c2d",
           "{0b9a7c2e-1d3f-4a5b-8c6d-7e8f9a0b1c2g}", tooLong, "kfbmhcjpaeodlgniebhafkcmpojdgiln"}) {
    EXPECT_FALSE(HostManifest::isValidAddonID(id)) << id;
  }
  EXPECT_TRUE(HostManifest::isValidAddonID(Branding::geckoAddonID));
}

// A Gecko manifest differs only in naming the add-ons it allows.
TEST(HostManifestTest, AGeckoManifestAllowsAddOnsByID) {
  using HostManifest::Family;
  const std::vector<std::string_view> ours = {Branding::geckoAddonID};
  const json manifest = *HostManifest::make(Branding::hostID, bridgePath, ours, Family::gecko);
  EXPECT_EQ(manifest, (json{{"name", Branding::hostID},
                            {"description", HostManifest::description()},
                            {"path", bridgePath},
                            {"type", "stdio"},
                            {"allowed_extensions", {Branding::geckoAddonID}}}));
  EXPECT_TRUE(HostManifest::isOurs(manifest));
  EXPECT_EQ(HostManifest::problems(manifest, Branding::hostID, ours, Family::gecko), std::vector<std::string>());
  EXPECT_EQ(HostManifest::allowedOrigins(manifest, Family::gecko), std::vector<std::string>{"extension@velmora.app"});
  // Read as the other family's, it allows nobody.
  EXPECT_EQ(HostManifest::problems(manifest, Branding::hostID, Branding::chromeExtensionIDs()),
            std::vector<std::string>{"\"allowed_origins\" is missing or not a list"});

  json odd = manifest;
  odd["allowed_extensions"] = {"not an id", 5};
  EXPECT_EQ(HostManifest::problems(odd, Branding::hostID, ours, Family::gecko),
            (std::vector<std::string>{
                "allowed extension \"not an id\" is not an add-on id (name@domain or {GUID})",
                "allowed extension 5 is not an add-on id (name@domain or {GUID})",
                "it does not allow the add-on \"extension@velmora.app\"",
            }));
  const std::vector<std::string_view> chromeID = {Branding::devChromeExtensionID};
  EXPECT_FALSE(HostManifest::make(Branding::hostID, bridgePath, chromeID, Family::gecko).has_value());
}

// Ownership follows what we write, not where the program lies: a manifest
// for a wrapper script is as much ours as one for the installed bridge.
TEST(HostManifestTest, OursIsOneOfOurNamesWithOurDescription) {
  const auto ours = [](std::string_view name, std::string_view path) {
    return *HostManifest::make(name, path, Branding::chromeExtensionIDs());
  };
  const auto with = [](json manifest, std::string_view key, json value) {
    manifest[std::string(key)] = std::move(value);
    return manifest;
  };
  const json installed = ours(Branding::hostID, "/usr/libexec/velmora/velmora-bridge");
  const struct {
    std::string_view name;
    json manifest;
    bool ours;
  } kCases[] = {
      {"installed bridge", installed, true},
      {"former product's name, our bridge", ours(Branding::legacyHostID, "/opt/old/velmora-bridge"), true},
      {"wrapper script", ours(Branding::hostID, "/home/u/bin/run-bridge.sh"), true},
      {"former product's own manifest",
       {{"name", Branding::legacyHostID}, {"description", "Quenlark host"}, {"path", "/opt/quenlark/velmora-bridge"}},
       false},
      {"someone else's host with our description", with(installed, "name", "org.example.other"), false},
      {"description changed by hand", with(installed, "description", "my bridge"), false},
      {"description not a string", with(installed, "description", 1), false},
      {"no name", {{"description", HostManifest::description()}}, false},
      {"not an object", json::array({Branding::hostID, HostManifest::description()}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostManifest::isOurs(c.manifest), c.ours);
  }
}

}  // namespace
}  // namespace velmora
