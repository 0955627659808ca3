#include "platform/system/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/TempDirectory.h"

namespace velmora::platform::Files {
namespace {

namespace fs = std::filesystem;
using Kind = ReadFailure::Kind;

class FilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return directory_.path() + "/" + name; }

  std::string put(const std::string& name, const std::string& contents) const {
    std::ofstream(path(name), std::ios::binary) << contents;
    return path(name);
  }

  std::string contentsOf(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every name in the directory, so a leftover temporary file shows.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory_.path())) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string pattern(const std::string& name) const { return path("." + name + ".XXXXXX"); }

  velmora::testing::TempDirectory directory_;
};

TEST(SystemErrorTest, PrintsTheCallAndTheErrorsText) {
  EXPECT_EQ((SystemError{"connect", ENOENT}.description()), "connect: No such file or directory");
}

TEST_F(FilesTest, ReadsWithinTheLimitAndRefusesWhatIsNotAFileOfItsSize) {
  constexpr std::size_t limit = 16;
  put("at-limit", std::string(limit, 'a'));
  put("over-limit", std::string(limit + 1, 'b'));
  put("empty", "");
  fs::create_directory(path("directory"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  fs::create_symlink(path("at-limit"), path("link"));
  fs::create_symlink(path("nowhere"), path("dangling"));

  const struct {
    const char* name;
    Links links;
    std::optional<std::string> contents;
    ReadFailure failure;
  } kCases[] = {
      {"at-limit", Links::follow, std::string(limit, 'a'), {}},
      {"over-limit", Links::follow, std::nullopt, {Kind::tooLarge}},
      {"empty", Links::follow, "", {}},
      {"missing", Links::follow, std::nullopt, {Kind::system, {"open", ENOENT}}},
      {"directory", Links::follow, std::nullopt, {Kind::notRegular}},
      {"pipe", Links::follow, std::nullopt, {Kind::notRegular}},
      {"link", Links::follow, std::string(limit, 'a'), {}},
      {"link", Links::refuse, std::nullopt, {Kind::system, {"open", ELOOP}}},
      {"dangling", Links::follow, std::nullopt, {Kind::system, {"open", ENOENT}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == Links::refuse ? ", links refused" : ""));
    const auto read = Files::read(path(c.name), limit, c.links);
    if (c.contents) {
      ASSERT_TRUE(read) << read.error().description();
      EXPECT_EQ(*read, *c.contents);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.failure);
    }
  }
}

TEST_F(FilesTest, AFileLargerThanItsSizeSaysIsRefusedWhileReading) {
  // /proc files claim to be empty; only the read finds out how large they are.
  const auto read = Files::read("/proc/self/status", 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::tooLarge);
}

TEST_F(FilesTest, CommitReplacesTheFileWithTheModeGivenAndLeavesNothingElse) {
  const mode_t kModes[] = {0644, 0600, 04755};
  for (const mode_t mode : kModes) {
    SCOPED_TRACE(mode);
    put("target", "old contents");
    auto file = AtomicFile::create(path("target"), pattern("target"));
    ASSERT_TRUE(file) << file.error().description();
    ASSERT_TRUE(System::writeAll(file->fd(), "new contents"));
    EXPECT_EQ(contentsOf("target"), "old contents") << "replaced before the commit";
    ASSERT_TRUE(file->commit(mode));
    EXPECT_EQ(contentsOf("target"), "new contents");
    EXPECT_EQ(fs::status(path("target")).permissions(), static_cast<fs::perms>(mode) & fs::perms::mask);
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
  }
}

TEST_F(FilesTest, AFileNeverCommittedLeavesTheOldFileAndNoTemporary) {
  put("target", "old contents");
  {
    auto file = AtomicFile::create(path("target"), pattern("target"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(System::writeAll(file->fd(), "half of it"));
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(contentsOf("target"), "old contents");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, AFailedCommitNamesTheRenameAndLeavesNoTemporary) {
  // A directory in the file's place: the rename over it fails.
  fs::create_directory(path("target"));
  {
    auto file = AtomicFile::create(path("target"), pattern("target"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(System::writeAll(file->fd(), "contents"));
    const auto committed = file->commit(0644);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), (SystemError{"rename", EISDIR}));
  }
  EXPECT_TRUE(fs::is_directory(path("target")));
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, CreateFailsWithMkostempInADirectoryThatIsNotThere) {
  const auto file = AtomicFile::create(path("missing/target"), path("missing/.target.XXXXXX"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (SystemError{"mkostemp", ENOENT}));
}

TEST(ParentFolderTest, IsTheTextBeforeTheLastSlash) {
  const struct {
    std::string_view path, parent;
  } cases[] = {
      {"/var/lib/velmora/seals", "/var/lib/velmora"},
      {"/etc", "/"},
      {"/", "/"},
      {"name", "."},
      {"", "."},
      {"relative/name", "relative"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parentFolder(path), parent) << path;
}

TEST(FileModeTest, PermissionsAndWhetherOthersMayWrite) {
  const struct {
    mode_t mode;
    mode_t permissions;
    bool othersMayWrite;
  } kCases[] = {
      {S_IFREG | 0644, 0644, false}, {S_IFDIR | 0700, 0700, false},   {S_IFREG | 0664, 0664, true},
      {S_IFREG | 0646, 0646, true},  {S_IFREG | 04755, 04755, false}, {S_IFDIR | 01777, 01777, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    struct stat status {};
    status.st_mode = c.mode;
    EXPECT_EQ(permissions(status), c.permissions);
    EXPECT_EQ(othersMayWrite(status), c.othersMayWrite);
  }
}

}  // namespace
}  // namespace velmora::platform::Files
