// velmora-codesign: signs an executable, and verifies or displays its
// signature (see platform/codesigning/code-signature-format.md).
//
//   velmora-codesign sign --identifier ID --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] FILE
//   velmora-codesign verify [--anchors ANCHORS.pem] [--requirement TEXT] FILE
//   velmora-codesign display FILE
//
// Exit status: 0 done (verify: the signature is valid), 1 refused or
// failed, with one line on stderr saying why, 2 bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraWire/CodeRequirement.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/system/OptionParser.h"
#include "platform/system/OutOfMemory.h"
#include "platform/system/Propagate.h"
#include "platform/system/StandardOptions.h"
#include "platform/system/StandardStreams.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UniqueFd.h"

namespace {

using namespace velmora;
namespace CodeSigning = platform::CodeSigning;

constexpr int exitRefused = 1;

const platform::ProgramDescription program{
    "velmora-codesign",
    "usage: velmora-codesign sign --identifier ID --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] FILE\n"
    "       velmora-codesign verify [--anchors ANCHORS.pem] [--requirement TEXT] FILE\n"
    "       velmora-codesign display FILE\n"
    "\n"
    "sign appends a signature to FILE (replacing one it carries); verify checks\n"
    "it against the trust store (exit 1 with the reason when refused); display\n"
    "shows what it says without checking it. Exit status 2 for bad arguments.\n"};

void say(const std::string& line) {
  std::fprintf(stderr, "velmora-codesign: %s\n", line.c_str());
}

int badArguments(const std::string& problem) {
  return platform::reportBadArguments(program, problem);
}

int refused(const std::string& file, const CodeSigning::Failure& failure) {
  say(file + ": " + failure.description());
  return exitRefused;
}

// What a command was given.
struct Arguments {
  std::map<std::string, std::string, std::less<>> options;
  std::string file;
};

// The options after the command, each "--name value" and each of `known`
// at most once, and the one file they apply to.
std::expected<Arguments, std::string> parse(std::span<const char* const> words,
                                            const std::set<std::string_view>& known) {
  Arguments arguments;
  std::vector<platform::Option> options;
  for (const std::string_view name : known) {
    options.push_back({name, true, [&arguments, name](std::string_view value) -> platform::OptionResult {
                         if (!arguments.options.emplace(name, value).second) {
                           return std::unexpected(std::string(name) + " given twice");
                         }
                         return {};
                       }});
  }
  bool haveFile = false;
  VELMORA_RETURN_IF_ERROR(platform::parseOptions(words, options, [&](std::string_view word) -> platform::OptionResult {
    if (word.starts_with("--")) return std::unexpected("unknown option " + std::string(word));
    if (haveFile) return std::unexpected("one FILE only");
    arguments.file = std::string(word);
    haveFile = true;
    return {};
  }));
  if (!haveFile || arguments.file.empty()) return std::unexpected("FILE missing");
  return arguments;
}

std::optional<std::string> option(const Arguments& arguments, std::string_view name) {
  const auto found = arguments.options.find(name);
  if (found == arguments.options.end()) return std::nullopt;
  return found->second;
}

std::expected<platform::UniqueFd, CodeSigning::Failure> openFile(const std::string& path) {
  auto fd = platform::System::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    return std::unexpected(
        CodeSigning::Failure{CodeSigning::Failure::Kind::unreadable, std::strerror(fd.error().errorNumber)});
  }
  return std::move(*fd);
}

int signCommand(const Arguments& arguments) {
  const auto identifier = option(arguments, "--identifier");
  const auto certificate = option(arguments, "--cert");
  const auto key = option(arguments, "--key");
  if (!identifier || !certificate || !key) return badArguments("sign needs --identifier, --cert and --key");
  // An identifier no requirement could name would make a signature nobody accepts.
  if (!CodeRequirement::isValidIdentifier(*identifier)) {
    return badArguments("identifier must be letters, digits, marks, '-', '.' or '_'");
  }
  const auto identity =
      CodeSigning::SigningIdentity::load(*certificate, *key, option(arguments, "--chain").value_or(""));
  if (!identity) {
    say(identity.error().description());
    return exitRefused;
  }
  const auto signature = CodeSigning::sign(arguments.file, *identifier, *identity);
  if (!signature) return refused(arguments.file, signature.error());
  std::printf("%s: signed as %s\n", arguments.file.c_str(), identifier->c_str());
  return 0;
}

int verifyCommand(const Arguments& arguments) {
  std::optional<CodeSigning::Requirement> requirement;
  if (const auto text = option(arguments, "--requirement")) {
    auto parsed = CodeRequirement::create(*text);
    if (!parsed) return badArguments("--requirement: " + parsed.error());
    requirement = std::move(*parsed);
  }
  const auto anchors =
      CodeSigning::TrustStore::load(option(arguments, "--anchors").value_or(CodeSigning::TrustStore::systemPath()));
  if (!anchors) {
    say(anchors.error().description());
    return exitRefused;
  }
  const auto file = openFile(arguments.file);
  if (!file) return refused(arguments.file, file.error());
  const auto valid = CodeSigning::checkValidity(file->get(), *anchors, requirement);
  if (!valid) return refused(arguments.file, valid.error());
  std::printf("%s: valid\n", arguments.file.c_str());
  return 0;
}

int displayCommand(const Arguments& arguments) {
  const auto file = openFile(arguments.file);
  if (!file) return refused(arguments.file, file.error());
  const auto info = CodeSigning::readSignature(file->get());
  if (!info) return refused(arguments.file, info.error());
  std::printf("%s\n", arguments.file.c_str());
  std::printf("identifier: %s\n", info->identifier.c_str());
  std::printf("team: %s\n", info->team ? info->team->c_str() : "(none)");
  std::printf("code: %llu bytes, SHA-256 %s\n", static_cast<unsigned long long>(info->codeLength),
              info->codeHash.c_str());
  std::printf("signer: %s\n", info->signer.c_str());
  std::printf("signer valid until: %s\n", info->signerNotAfter.c_str());
  for (const auto& certificate : info->certificates) std::printf("certificate: %s\n", certificate.c_str());
  std::printf("(not verified: use verify to check the signature)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::platform::endProcessOnOutOfMemory();
  velmora::platform::ignoreFileSizeLimitSignal();
  const std::string_view command = argc >= 2 ? argv[1] : "";
  if (argc == 2) {
    if (const auto status = platform::answerStandardOption(program, command)) return *status;
  }
  struct Command {
    std::set<std::string_view> options;
    int (*run)(const Arguments&);
  };
  const std::map<std::string_view, Command> commands = {
      {"sign", {{"--identifier", "--cert", "--key", "--chain"}, signCommand}},
      {"verify", {{"--anchors", "--requirement"}, verifyCommand}},
      {"display", {{}, displayCommand}},
  };
  const auto found = commands.find(command);
  if (found == commands.end()) {
    return badArguments(command.empty() ? "command missing" : "unknown command " + std::string(command));
  }
  const auto arguments = parse(std::span<const char* const>(argv + 2, argv + argc), found->second.options);
  if (!arguments) return badArguments(arguments.error());
  return found->second.run(*arguments);
}
