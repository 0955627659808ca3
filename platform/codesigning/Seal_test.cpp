#include "platform/codesigning/Seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora::platform::CodeSigning {
namespace {
// Apart from the other code-signing tests' names, which a unity build puts
// beside these.
namespace sealing {

namespace fs = std::filesystem;
using Kind = Failure::Kind;
using velmora::testing::readFile;
using velmora::testing::writeFile;

constexpr const char* team = "AAAAA11111";
constexpr const char* identifier = "app.velmora.mac";
constexpr uid_t nobody = 65534;
const std::string code = "#!/bin/sh\necho the application\n" + std::string(3000, 'x');
const Requirement requirement{{identifier}, team};

// A signed root-owned program, a trust store file and a seal folder, with
// the verbs of sealing: seal, judge (as the peer check does) and the ways a
// seal or its file goes bad. Seals are root's alone, so these need root.
class SealTest : public ::testing::Test {
  // Public: the spoiling cases below reach in.
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "seals are honoured only when root owns them";
    writeFile(trustStore(), signer.authority.certificatePEM);
    ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
    program("app");
  }

  std::string path(const std::string& name) const { return directory.path() + "/" + name; }
  std::string trustStore() const { return path("anchors.pem"); }
  std::string folder() const { return path("seals"); }
  SealPlaces places() const { return SealPlaces{folder(), trustStore()}; }

  // A signed program at `name`, mode 0755.
  std::string program(const std::string& name) {
    const std::string file = path(name);
    writeFile(file, code);
    ::chmod(file.c_str(), 0755);
    const auto signature =
        sign(file, identifier, SigningIdentity{signer.leaf.certificatePEM, signer.leaf.privateKeyPEM, {}});
    EXPECT_TRUE(signature.has_value()) << signature.error().description();
    return file;
  }

  // Seals `name`; the seal file's path.
  std::string seal(const std::string& name = "app") {
    const auto sealed = sealExecutable(path(name), trustStore(), folder());
    EXPECT_TRUE(sealed.has_value()) << sealed.error();
    return sealed.value_or("");
  }

  std::string sealOf(const std::string& name) {
    struct stat status {};
    ::stat(path(name).c_str(), &status);
    return folder() + "/" + sealFileName(FileIdentity{status.st_dev, status.st_ino, 0, 0, 0});
  }

  SealVerdict judge(const std::string& name = "app", const SealPlaces* where = nullptr,
                    std::int64_t now = ::time(nullptr), const std::optional<Requirement>& wanted = requirement) {
    const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    SealVerdict verdict = judgeSeal(fd, wanted, where != nullptr ? *where : places(), now);
    ::close(fd);
    return verdict;
  }

  std::expected<void, Failure> checkInFull(const std::string& name = "app") {
    const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    auto anchors = TrustStore::load(trustStore());
    auto valid = checkValidity(fd, *anchors, requirement);
    ::close(fd);
    return valid;
  }

  velmora::testing::TempDirectory directory;
  velmora::testing::TestSigner signer = velmora::testing::makeSigner(team);
};

TEST_F(SealTest, AFreshSealIsHonouredAndTheRequirementIsEvaluatedOnIt) {
  seal();
  const struct {
    std::string_view name;
    std::optional<Requirement> requirement;
    std::optional<Kind> refusal;
  } cases[] = {
      {"the application's requirement", requirement, std::nullopt},
      {"no requirement", std::nullopt, std::nullopt},
      {"another team", Requirement{{identifier}, "BBBBB22222"}, Kind::wrongTeam},
      {"another identifier", Requirement{{"app.velmora.other"}, team}, Kind::identifierNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SealVerdict verdict = judge("app", nullptr, ::time(nullptr), c.requirement);
    ASSERT_EQ(verdict.kind, SealVerdict::Kind::honoured) << verdict.reason;
    if (c.refusal) {
      ASSERT_FALSE(verdict.result.has_value());
      EXPECT_EQ(verdict.result.error().kind, *c.refusal);
      // The same verdict as the full check gives.
      const int fd = ::open(path("app").c_str(), O_RDONLY | O_CLOEXEC);
      const auto full = checkValidity(fd, *TrustStore::load(trustStore()), c.requirement);
      ::close(fd);
      EXPECT_EQ(full.error(), verdict.result.error());
    } else {
      EXPECT_TRUE(verdict.result.has_value());
    }
  }
}

TEST_F(SealTest, WithoutASealTheFullCheckDecidesSilently) {
  EXPECT_EQ(judge().kind, SealVerdict::Kind::absent);
  fs::remove(folder());
  EXPECT_EQ(judge().kind, SealVerdict::Kind::absent);
}

// Every way a seal, its folder, the executable or the trust store goes bad
// after sealing: the seal is ignored, with its reason.
TEST_F(SealTest, ASealThatNoLongerHoldsIsIgnored) {
  const struct {
    std::string_view name;
    std::function<void(SealTest&, const std::string& sealFile)> spoil;
    std::string_view reason;
  } cases[] = {
      {"executable's change time moved", [](SealTest& t, const std::string&) { ::chmod(t.path("app").c_str(), 0755); },
       SealReasons::fileChanged},
      {"seal file writable by others", [](SealTest&, const std::string& s) { ::chmod(s.c_str(), 0646); },
       SealReasons::sealWritable},
      {"seal file writable by its group", [](SealTest&, const std::string& s) { ::chmod(s.c_str(), 0664); },
       SealReasons::sealWritable},
      {"seal file owned by another user", [](SealTest&, const std::string& s) { (void)::chown(s.c_str(), nobody, 0); },
       SealReasons::sealNotRoots},
      {"seal file a link",
       [](SealTest& t, const std::string& s) {
         fs::rename(s, t.path("elsewhere.seal"));
         fs::create_symlink(t.path("elsewhere.seal"), s);
       },
       SealReasons::sealIsLink},
      {"seal file truncated",
       [](SealTest&, const std::string& s) {
         const std::string text = readFile(s);
         writeFile(s, text.substr(0, text.size() / 2));
       },
       SealReasons::sealMalformed},
      {"seal file of another format",
       [](SealTest&, const std::string& s) {
         std::string text = readFile(s);
         text.replace(0, text.find('\n'), "velmora-seal 2");
         writeFile(s, text);
       },
       SealReasons::sealMalformed},
      {"seal file empty", [](SealTest&, const std::string& s) { writeFile(s, ""); }, SealReasons::sealMalformed},
      {"seal file a folder",
       [](SealTest&, const std::string& s) {
         fs::remove(s);
         fs::create_directory(s);
       },
       SealReasons::sealNotRegular},
      {"folder writable by others", [](SealTest& t, const std::string&) { ::chmod(t.folder().c_str(), 0757); },
       SealReasons::folderWritable},
      {"folder owned by another user",
       [](SealTest& t, const std::string&) { (void)::chown(t.folder().c_str(), nobody, 0); },
       SealReasons::folderNotRoots},
      {"trust store replaced by the same certificates",
       [](SealTest& t, const std::string&) {
         const std::string pem = readFile(t.trustStore());
         writeFile(t.path("new.pem"), pem);
         fs::rename(t.path("new.pem"), t.trustStore());
       },
       SealReasons::trustStoreChanged},
      {"trust store rewritten in place",
       [](SealTest& t, const std::string&) { writeFile(t.trustStore(), readFile(t.trustStore())); },
       SealReasons::trustStoreChanged},
      {"executable writable by its group",
       [](SealTest& t, const std::string&) { ::chmod(t.path("app").c_str(), 0775); }, SealReasons::writable},
      {"executable writable by others", [](SealTest& t, const std::string&) { ::chmod(t.path("app").c_str(), 0757); },
       SealReasons::writable},
      {"executable owned by another user",
       [](SealTest& t, const std::string&) { (void)::chown(t.path("app").c_str(), nobody, 0); }, SealReasons::notRoots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program("app");
    ::chmod(folder().c_str(), 0755);
    (void)::chown(folder().c_str(), 0, 0);
    const std::string sealFile = seal();
    ASSERT_EQ(judge().kind, SealVerdict::Kind::honoured);
    c.spoil(*this, sealFile);
    const SealVerdict verdict = judge();
    EXPECT_EQ(verdict.kind, SealVerdict::Kind::ignored);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.sealPath, sealFile);
    fs::remove_all(sealFile);
    fs::remove(path("elsewhere.seal"));
  }
}

TEST_F(SealTest, AnExecutableChangedAfterSealingIsCheckedInFullAndRefused) {
  seal();
  {
    const int fd = ::open(path("app").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
    ::close(fd);
  }
  const SealVerdict verdict = judge();
  EXPECT_EQ(verdict.kind, SealVerdict::Kind::ignored);
  EXPECT_EQ(verdict.reason, SealReasons::fileChanged);
  const auto full = checkInFull();
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, Kind::codeModified);
}

TEST_F(SealTest, ASealCopiedToNameAnotherFileIsIgnored) {
  const std::string sealFile = seal("app");
  program("other");
  fs::copy_file(sealFile, sealOf("other"));
  const SealVerdict verdict = judge("other");
  EXPECT_EQ(verdict.kind, SealVerdict::Kind::ignored);
  EXPECT_EQ(verdict.reason, SealReasons::otherFile);
}

TEST_F(SealTest, AFolderThatIsALinkIsNotLookedIn) {
  seal();
  fs::create_directory_symlink(folder(), path("link"));
  const SealPlaces linked{path("link"), trustStore()};
  const SealVerdict verdict = judge("app", &linked);
  EXPECT_EQ(verdict.kind, SealVerdict::Kind::ignored);
  EXPECT_EQ(verdict.reason, SealReasons::folderIsLink);
}

TEST_F(SealTest, ASealLapsesAtTheChainsEarliestExpiry) {
  const auto seal = decodeSeal(readFile(this->seal()));
  ASSERT_TRUE(seal.has_value());
  // The test certificates end 30 days after they were made.
  const std::int64_t now = ::time(nullptr);
  EXPECT_GT(seal->expires, now + 29 * 86400);
  EXPECT_LE(seal->expires, now + 30 * 86400);
  EXPECT_EQ(judge("app", nullptr, seal->expires - 1).kind, SealVerdict::Kind::honoured);
  const SealVerdict lapsed = judge("app", nullptr, seal->expires);
  EXPECT_EQ(lapsed.kind, SealVerdict::Kind::ignored);
  EXPECT_EQ(lapsed.reason, SealReasons::expired);
}

TEST_F(SealTest, OnlyARootOwnedExecutableNobodyElseMayWriteIsSealed) {
  const struct {
    std::string_view name;
    uid_t owner;
    mode_t mode;
    std::string_view reason;
  } cases[] = {
      {"writable by its group", 0, 0775, SealReasons::writable},
      {"writable by others", 0, 0757, SealReasons::writable},
      {"owned by the user", nobody, 0755, SealReasons::notRoots},
      {"owned by the user, read-only", nobody, 0555, SealReasons::notRoots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(path("app").c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(path("app").c_str(), c.mode), 0);
    const auto sealed = sealExecutable(path("app"), trustStore(), folder());
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), path("app") + ": " + std::string(c.reason));
  }
  EXPECT_TRUE(fs::is_empty(folder()));
}

// A file system mounted nosuid, as a user mounts removable media or FUSE:
// its files may claim any owner, inode and change time, so its files are
// neither sealed nor honoured on a seal. Mounted in a mount namespace of this
// process's own, so nothing is left mounted whatever happens.
TEST_F(SealTest, NothingOnAFileSystemMountedNosuidIsSealedOrHonoured) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  }
  const std::string media = path("media");
  fs::create_directory(media);
  ASSERT_EQ(::mount("tmpfs", media.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0) << std::strerror(errno);
  program("media/app");
  const auto sealed = sealExecutable(path("media/app"), trustStore(), folder());
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), path("media/app") + ": " + std::string(SealReasons::userMountable));

  // A seal written for it anyway, as a copy of a real one would read.
  struct stat app {
  }, store{};
  ASSERT_EQ(::stat(path("media/app").c_str(), &app), 0);
  ASSERT_EQ(::stat(trustStore().c_str(), &store), 0);
  const auto identity = [](const struct stat& s) {
    return FileIdentity{s.st_dev, s.st_ino, s.st_size, s.st_ctim.tv_sec, s.st_ctim.tv_nsec};
  };
  ASSERT_TRUE(writeSeal(folder(), Seal{path("media/app"), identity(app), identifier, team, std::string(64, 'a'),
                                       identity(store), ::time(nullptr) + 3600})
                  .has_value());
  const SealVerdict verdict = judge("media/app");
  EXPECT_EQ(verdict.kind, SealVerdict::Kind::ignored);
  EXPECT_EQ(verdict.reason, SealReasons::userMountable);
  ::umount2(media.c_str(), MNT_DETACH);
}

TEST_F(SealTest, AFileThatFailsTheFullCheckIsNotSealed) {
  writeFile(path("app"), code);  // unsigned
  const auto sealed = sealExecutable(path("app"), trustStore(), folder());
  ASSERT_FALSE(sealed.has_value());
  EXPECT_NE(sealed.error().find("not signed"), std::string::npos) << sealed.error();
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(SealTest, ResealingAReplacedFileRemovesItsOldSeal) {
  const std::string first = seal();
  // As an upgrade replaces a file: a new inode under the same path.
  writeFile(path("new"), readFile(path("app")));
  ::chmod(path("new").c_str(), 0755);
  fs::rename(path("new"), path("app"));
  const std::string second = seal();
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(fs::status(second).permissions(), fs::perms(0644));
  const auto removed = removeSeals(folder(), path("app"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->size(), 1u);
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(SealTest, ASealNotHonouredIsToldOnceWithItsReason) {
  const std::string sealFile = seal();
  ::chmod(sealFile.c_str(), 0666);
  std::vector<std::string> lines;
  setSealNotices([&lines](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 3; ++i) {
    const int fd = ::open(path("app").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(checkSealed(fd, requirement, places()).has_value());
    ::close(fd);
  }
  setSealNotices({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], sealNotHonouredLine(sealFile, std::string(SealReasons::sealWritable)));
}

TEST(SealFormat, TakesOnlyWhatItWrites) {
  const Seal seal{"/opt/app/velmora",
                  {2049, 1234, 150000000, 1700000000, 999999999},
                  identifier,
                  team,
                  std::string(64, 'a'),
                  {2049, 77, 1200, 1690000000, 5},
                  1800000000};
  const std::string text = encodeSeal(seal);
  ASSERT_EQ(decodeSeal(text), seal);
  const auto replaced = [&text](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  const struct {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no final line feed", text.substr(0, text.size() - 1)},
      {"a line after the last", text + "more 1\n"},
      {"lines in another order",
       replaced("identifier app.velmora.mac\nteam AAAAA11111", "team AAAAA11111\nidentifier app.velmora.mac")},
      {"a relative path", replaced("path /opt", "path opt")},
      {"a number with a leading zero", replaced("file 2049", "file 02049")},
      {"a negative number", replaced("expires 1800000000", "expires -1800000000")},
      {"nanoseconds of a whole second", replaced("999999999", "1000000000")},
      {"an identity short of a field", replaced(" 5\n", "\n")},
      {"a space after an identity", replaced(" 5\n", " 5 \n")},
      {"a space after the expiry", replaced("1800000000\n", "1800000000 \n")},
      {"a short code hash", replaced(std::string(64, 'a'), std::string(63, 'a'))},
      {"an upper-case code hash", replaced(std::string(64, 'a'), std::string(64, 'A'))},
      {"carriage returns", replaced("\n", "\r\n")},
      {"too large", replaced("path /opt", "path /" + std::string(maxSealBytes, 'o'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeSeal(c.text).has_value());
  }
}

}  // namespace sealing
}  // namespace
}  // namespace velmora::platform::CodeSigning
