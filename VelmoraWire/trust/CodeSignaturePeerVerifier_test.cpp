#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/trust/AcceptAnyPeer.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/OpenDescriptors.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using platform::CodeSigning::SigningIdentity;
using platform::CodeSigning::TrustStore;
using testing::openDescriptorCount;
using velmora::testing::ChildProcess;
using velmora::testing::makeLeaf;
using velmora::testing::TestIdentity;

constexpr const char* team = "AAAAA11111";
constexpr const char* appID = "app.velmora.mac";
// Appended to each copy of the peer program before signing, so that a byte
// can be changed afterwards without breaking the program.
constexpr std::string_view padding = "velmora-test-padding";

// Signed copies of a peer program (echo_peer), started as the application.
class CodeSignaturePeerVerifierTest : public ::testing::Test {
 protected:
  // A fresh executable copy of the peer program.
  std::string copyOfApp() {
    const std::string path = directory.path() + "/peer" + std::to_string(++copies);
    std::filesystem::copy_file(VELMORA_ECHO_PEER_PATH, path);
    std::ofstream(path, std::ios::binary | std::ios::app) << padding;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  std::string signedApp(const TestIdentity& leaf, const std::string& identifier = appID) {
    const std::string path = copyOfApp();
    const auto signature =
        platform::CodeSigning::sign(path, identifier, SigningIdentity{leaf.certificatePEM, leaf.privateKeyPEM, {}});
    EXPECT_TRUE(signature.has_value()) << signature.error().description();
    return path;
  }

  // Starts `program` listening on a fresh socket; `socketPath` names it.
  ChildProcess startPeer(const std::string& program) {
    socketPath = directory.path() + "/s" + std::to_string(copies) + ".sock";
    ChildProcess::Options options;
    options.arguments = {"--socket", socketPath};
    options.output = options.error = ChildProcess::Stream::null;
    auto child = ChildProcess::start(program, options);
    if (!child) std::abort();  // the test cannot go on without its peer
    return std::move(*child);
  }

  // A connection to the running peer, retried until it listens (5 s at most).
  UniqueFd connectToPeer() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto connection = UnixSocket::connect(socketPath, 1s);
      if (connection) return std::move(*connection);
      if (std::chrono::steady_clock::now() >= deadline) return UniqueFd();
      std::this_thread::sleep_for(5ms);
    }
  }

  CodeSignaturePeerVerifier app(std::optional<std::string> teamID = team) const {
    return CodeSignaturePeerVerifier::app(std::move(teamID), anchors);
  }

  velmora::testing::TempDirectory directory;
  int copies = 0;
  std::string socketPath;
  velmora::testing::TestSigner signer = velmora::testing::makeSigner(team);
  TrustStore anchors = *TrustStore::fromPEM(signer.authority.certificatePEM);
};

// Each program is started once and put to every verifier listed with it.
TEST_F(CodeSignaturePeerVerifierTest, OnlyTheValidlySignedAppIsTrusted) {
  const auto otherTeam = makeLeaf({"BBBBB22222"}, &signer.authority);
  const auto selfSigned = makeLeaf({team}, nullptr);
  struct NamedVerifier {
    std::string_view name;
    CodeSignaturePeerVerifier verifier;
  };
  const NamedVerifier teamApp{"app with team", app()};
  const NamedVerifier anyTeamApp{"app without team", app(std::nullopt)};
  const NamedVerifier twoIdentifiers{"bridge or app",
                                     CodeSignaturePeerVerifier(team, {"com.velmora.bridge", appID}, anchors)};
  const NamedVerifier otherTeamApp{"app of the other team", app("BBBBB22222")};
  const NamedVerifier systemStore{"system trust store, which lacks the test authority",
                                  CodeSignaturePeerVerifier::app(team)};
  const NamedVerifier malformedTeam{"malformed team", app("aaaaa11111")};
  const NamedVerifier noIdentifiers{"no identifiers", CodeSignaturePeerVerifier(team, {}, anchors)};
  using Verdicts = std::vector<std::pair<const NamedVerifier*, bool>>;
  const struct {
    std::string_view name;
    std::function<std::string()> program;
    Verdicts verdicts;
  } cases[] = {
      {"signed app",
       [&] { return signedApp(signer.leaf); },
       {{&teamApp, true},
        {&anyTeamApp, true},
        {&twoIdentifiers, true},
        {&systemStore, false},
        {&malformedTeam, false},
        {&noIdentifiers, false}}},
      {"unsigned", [&] { return copyOfApp(); }, {{&teamApp, false}, {&anyTeamApp, false}}},
      {"another team", [&] { return signedApp(otherTeam); }, {{&teamApp, false}, {&otherTeamApp, true}}},
      {"another identifier",
       [&] { return signedApp(signer.leaf, "com.velmora.other"); },
       {{&teamApp, false}, {&anyTeamApp, false}}},
      {"a byte changed after signing",
       [&] {
         const std::string path = signedApp(signer.leaf);
         const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
         const auto signature = platform::CodeSigning::readSignature(file.get());
         EXPECT_TRUE(signature.has_value());
         const auto inPadding = static_cast<off_t>(signature->codeLength - padding.size());
         EXPECT_EQ(::pwrite(file.get(), "V", 1, inPadding), 1);
         return path;
       },
       {{&teamApp, false}, {&anyTeamApp, false}}},
      {"self-signed leaf", [&] { return signedApp(selfSigned); }, {{&teamApp, false}, {&anyTeamApp, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = startPeer(c.program());
    const UniqueFd connection = connectToPeer();
    ASSERT_TRUE(connection) << "peer did not listen";
    for (const auto& [verifier, trusted] : c.verdicts) {
      SCOPED_TRACE(verifier->name);
      EXPECT_EQ(verifier->verifier.isTrusted(connection.get()), trusted);
    }
  }
}

TEST_F(CodeSignaturePeerVerifierTest, CheckLeavesTheConnectionUsableAndNoDescriptorBehind) {
  auto peer = startPeer(signedApp(signer.leaf));
  const UniqueFd connection = connectToPeer();
  ASSERT_TRUE(connection);
  const auto verifier = app();
  const int before = openDescriptorCount();
  EXPECT_TRUE(verifier.isTrusted(connection.get()));
  EXPECT_TRUE(verifier.isTrusted(connection.get()));
  EXPECT_EQ(openDescriptorCount(), before);
  // The peer still answers on the connection the verifier looked at.
  const auto hello = Framing::encode(R"({"v":1,"id":"h","kind":"session.hello","body":{}})", Framing::maxMessageSize);
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(UnixSocket::writeAll(connection.get(), *hello).has_value());
  const auto answer = UnixSocket::read(connection.get(), 4);
  EXPECT_TRUE(answer.has_value() && !answer->empty());
}

TEST_F(CodeSignaturePeerVerifierTest, PeerThatHasExitedIsNotTrusted) {
  auto peer = startPeer(signedApp(signer.leaf));
  const UniqueFd connection = connectToPeer();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(app().isTrusted(connection.get()));  // also leaves the program in the cache
  peer.signal(SIGKILL);
  ASSERT_TRUE(peer.waitForExit(5s).has_value());
  EXPECT_FALSE(app().isTrusted(connection.get()));
}

TEST_F(CodeSignaturePeerVerifierTest, DescriptorsWithoutAPeerAreNotTrusted) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  UniqueFd closed(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int closedNumber = closed.get();
  closed.reset();
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto verifier = app();
  for (const int fd : {readEnd.get(), closedNumber, unconnected.get(), -1}) {
    SCOPED_TRACE(fd);
    EXPECT_FALSE(verifier.isTrusted(fd));
    EXPECT_TRUE(AcceptAnyPeer().isTrusted(fd));
  }
  EXPECT_FALSE(CodeSignaturePeerVerifier::peerAuditToken(readEnd.get()).has_value());
  EXPECT_FALSE(CodeSignaturePeerVerifier::peerPID(closedNumber).has_value());
}

// The refusal names the step that refused, so a caller can say why without
// checking again.
TEST_F(CodeSignaturePeerVerifierTest, VerifySaysWhichStepRefusedThePeer) {
  using Kind = CodeSignaturePeerVerifier::Failure::Kind;
  auto peer = startPeer(signedApp(signer.leaf));
  const UniqueFd connection = connectToPeer();
  ASSERT_TRUE(connection);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  const struct {
    std::string_view name;
    CodeSignaturePeerVerifier verifier;
    int socket;
    std::optional<Kind> refusal;
    std::string_view reason;
  } kCases[] = {
      {"trusted", app(), connection.get(), std::nullopt, ""},
      {"malformed team", app("aaaaa11111"), connection.get(), Kind::noRequirement, ""},
      {"no peer", app(), readEnd.get(), Kind::peerUnknown, ""},
      {"another identifier required", CodeSignaturePeerVerifier(team, {"com.velmora.other"}, anchors), connection.get(),
       Kind::refused, "signing identifier not allowed by the requirement"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto verified = c.verifier.verify(c.socket);
    EXPECT_EQ(c.verifier.isTrusted(c.socket), verified.has_value());
    if (!c.refusal) {
      EXPECT_TRUE(verified.has_value()) << verified.error().description();
      continue;
    }
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind, *c.refusal);
    EXPECT_NE(verified.error().description().find(c.reason), std::string::npos) << verified.error().description();
  }
}

// A socket pair's peer is this test program, which is not signed.
TEST_F(CodeSignaturePeerVerifierTest, UnsignedPeerInThisProcessIsNotTrusted) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  EXPECT_EQ(CodeSignaturePeerVerifier::peerPID(ours.get()), ::getpid());
  EXPECT_FALSE(app().isTrusted(ours.get()));
}

TEST_F(CodeSignaturePeerVerifierTest, TokenAndPidNameThePeerProcess) {
  auto peer = startPeer(signedApp(signer.leaf));
  const UniqueFd connection = connectToPeer();
  ASSERT_TRUE(connection);
  EXPECT_EQ(CodeSignaturePeerVerifier::peerPID(connection.get()), peer.pid());
  const auto token = CodeSignaturePeerVerifier::peerAuditToken(connection.get());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->pid, peer.pid());
  EXPECT_EQ(token->uid, ::getuid());
}

TEST_F(CodeSignaturePeerVerifierTest, ConcurrentChecksOfOnePeerAgree) {
  auto peer = startPeer(signedApp(signer.leaf));
  std::vector<UniqueFd> connections;
  for (int i = 0; i < 8; ++i) {
    connections.push_back(connectToPeer());
    ASSERT_TRUE(connections.back());
  }
  const auto verifier = app();
  std::atomic<int> trusted = 0;
  std::vector<std::thread> threads;
  for (const auto& connection : connections) {
    threads.emplace_back([&verifier, &trusted, fd = connection.get()] {
      for (int i = 0; i < 5; ++i) trusted += verifier.isTrusted(fd) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trusted, 40);
}

}  // namespace
}  // namespace velmora
