#include "native-messaging/ManifestFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VelmoraWire/socket/Branding.h"
#include "native-messaging/HostManifest.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class ManifestFileTest : public ::testing::Test {
 protected:
  static std::string manifestStarting(const std::string& program) {
    return HostManifest::text(*HostManifest::make(Branding::hostID, program, Branding::chromeExtensionIDs()));
  }

  static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  static std::string contents(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  // Every name in the directory, so a leftover temporary file shows.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(directory.path())) result.push_back(entry.path().filename());
    std::sort(result.begin(), result.end());
    return result;
  }

  velmora::testing::TempDirectory directory;
  std::string path = directory.path() + "/com.velmora.bridge.json";
  std::string ours = manifestStarting("/usr/libexec/velmora/velmora-bridge");
};

TEST_F(ManifestFileTest, WritesAWholeFileReadableByEveryone) {
  ASSERT_TRUE(ManifestFile::write(path, ours).has_value());
  EXPECT_EQ(contents(path), ours);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{"com.velmora.bridge.json"});
  const auto read = ManifestFile::read(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(HostManifest::programPath(**read), "/usr/libexec/velmora/velmora-bridge");
}

TEST_F(ManifestFileTest, ReplacesOursByRenameWithoutLeftovers) {
  put(path, manifestStarting("/opt/old/velmora-bridge"));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(ManifestFile::write(path, ours).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new file took the old one's place: a reader saw one or the other whole.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(contents(path), ours);
  EXPECT_EQ(names(), std::vector<std::string>{"com.velmora.bridge.json"});
}

TEST_F(ManifestFileTest, LeavesFilesThatAreNotOursAlone) {
  const std::string theirs = R"({"name":"com.velmora.bridge","path":"/opt/quenlark/host","type":"stdio"})";
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    std::string_view reason;
  } kCases[] = {
      {"another program's manifest", [&] { put(path, theirs); },
       "belongs to another program (it starts /opt/quenlark/host)"},
      {"not JSON", [&] { put(path, "{\"path\": \"/x/velmora-bridge\""); }, "it is not JSON"},
      {"symbolic link to one of ours",
       [&] {
         put(directory.path() + "/target", ours);
         fs::create_symlink(directory.path() + "/target", path);
       },
       "it is a symbolic link"},
      {"directory", [&] { fs::create_directory(path); }, "it is not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.arrange();
    const auto before = fs::symlink_status(path).type();
    const std::string text = fs::is_regular_file(fs::symlink_status(path)) ? contents(path) : "";

    const auto written = ManifestFile::write(path, ours);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().notOurs);
    EXPECT_NE(written.error().description().find(c.reason), std::string::npos) << written.error().description();
    const auto removed = ManifestFile::remove(path);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().notOurs);

    EXPECT_EQ(fs::symlink_status(path).type(), before);
    if (!text.empty()) {
      EXPECT_EQ(contents(path), text);
    }
  }
}

TEST_F(ManifestFileTest, RemovesOnlyOurs) {
  EXPECT_EQ(ManifestFile::remove(path), ManifestFile::Removal::absent);
  put(path, ours);
  EXPECT_EQ(ManifestFile::remove(path), ManifestFile::Removal::removed);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ManifestFileTest, AMissingDirectoryIsAFailureNotARefusal) {
  const auto written = ManifestFile::write(directory.path() + "/absent/com.velmora.bridge.json", ours);
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().notOurs);
  EXPECT_NE(written.error().description().find("No such file or directory"), std::string::npos)
      << written.error().description();
}

TEST_F(ManifestFileTest, ProgramProblemsAreWhatStopsABrowserStartingIt) {
  const std::string program = directory.path() + "/bin/velmora-bridge";
  fs::create_directories(directory.path() + "/bin");
  EXPECT_NE(ManifestFile::programProblem(program)->find("No such file or directory"), std::string::npos);
  put(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  // Root may run anything with one execute bit; a file without any is refused
  // for every user.
  EXPECT_EQ(ManifestFile::programProblem(program), program + " is not executable");
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(ManifestFile::programProblem(program), std::nullopt);
  EXPECT_EQ(ManifestFile::programProblem(directory.path() + "/bin"), directory.path() + "/bin is not a regular file");
  // Below a root, as a staged tree is checked.
  EXPECT_EQ(ManifestFile::programProblem("/bin/velmora-bridge", directory.path()), std::nullopt);
}

// Broken means no manifest at all; only that may be forced over, never a
// manifest of another program, a link or a directory.
TEST_F(ManifestFileTest, ForcingReplacesOnlyBrokenFiles) {
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    bool broken;
  } kCases[] = {
      {"truncated JSON", [&] { put(path, ours.substr(0, 30)); }, true},
      {"empty file", [&] { put(path, ""); }, true},
      {"JSON that is no object", [&] { put(path, "[1]"); }, true},
      {"another program's manifest", [&] { put(path, R"({"name":"com.velmora.bridge","path":"/x"})"); }, false},
      {"symbolic link to nothing", [&] { fs::create_symlink(directory.path() + "/gone", path); }, false},
      {"directory", [&] { fs::create_directory(path); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.arrange();
    const auto refused = ManifestFile::write(path, ours);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().broken, c.broken) << refused.error().description();
    const auto forced = ManifestFile::write(path, ours, ManifestFile::Replace::oursOrBroken);
    EXPECT_EQ(forced.has_value(), c.broken);
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(path)) && contents(path) == ours, c.broken);
  }
}

TEST_F(ManifestFileTest, ReadingFollowingLinksSeesWhatTheBrowserSees) {
  put(directory.path() + "/target", ours);
  fs::create_symlink(directory.path() + "/target", path);
  EXPECT_EQ(ManifestFile::read(path).error().reason, "it is a symbolic link");
  const auto followed = ManifestFile::readFollowingLinks(path);
  ASSERT_TRUE(followed.has_value() && followed->has_value());
  EXPECT_TRUE(HostManifest::isOurs(**followed));
  fs::remove(directory.path() + "/target");
  EXPECT_EQ(ManifestFile::readFollowingLinks(path).error().reason, "it is a symbolic link to nothing");
  fs::remove(path);
  EXPECT_EQ(ManifestFile::readFollowingLinks(path), std::nullopt);
}

}  // namespace
}  // namespace velmora
