// velmora-codesign: signs an executable, and verifies or displays its
// signature (see platform/codesigning/code-signature-format.md).
//
//   velmora-codesign sign --identifier ID --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] FILE
//   velmora-codesign verify [--anchors ANCHORS.pem] [--requirement TEXT] FILE
//   velmora-codesign display FILE
//   velmora-codesign seal [--anchors ANCHORS.pem] [--seals DIR] FILE     (root only)
//   velmora-codesign unseal [--seals DIR] FILE                           (root only)
//   velmora-codesign seals [--seals DIR]
//   velmora-codesign seal-application [--anchors ANCHORS.pem] [--seals DIR] [--applications DIR]   (root only)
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

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/trust/CodeRequirement.h"
#include "platform/codesigning/ApplicationEntry.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"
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
// Where the packages' desktop entries lie: the folder the package's trigger watches.
constexpr std::string_view applicationsFolder = "/usr/share/applications";

const platform::ProgramDescription program{
    "velmora-codesign",
    "usage: velmora-codesign sign --identifier ID --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] FILE\n"
    "       velmora-codesign verify [--anchors ANCHORS.pem] [--requirement TEXT] FILE\n"
    "       velmora-codesign display FILE\n"
    "       velmora-codesign seal [--anchors ANCHORS.pem] [--seals DIR] FILE\n"
    "       velmora-codesign unseal [--seals DIR] FILE\n"
    "       velmora-codesign seals [--seals DIR]\n"
    "       velmora-codesign seal-application [--anchors ANCHORS.pem] [--seals DIR] [--applications DIR]\n"
    "\n"
    "sign appends a signature to FILE (replacing one it carries); verify checks\n"
    "it against the trust store (exit 1 with the reason when refused); display\n"
    "shows what it says without checking it.\n"
    "\n"
    "seal checks FILE in full and, when it passes, records what the check found\n"
    "in the seal folder, so that checking the running application costs the same\n"
    "at any size while the file, the seal and the trust store stay as they were;\n"
    "only a file owned by root that group and others may not write is sealed.\n"
    "unseal removes FILE's seals, seals lists them. seal-application seals the\n"
    "executable of the application's desktop entry in DIR (default\n"
    "/usr/share/applications), or removes its seal when it does not pass, and\n"
    "removes the seals of files that are gone or changed: the package runs it\n"
    "when packages change desktop entries. Seal commands except seals need root.\n"
    "Exit status 2 for bad arguments.\n"};

// Reasons go to standard error, results to standard output. Output that is piped on therefore
// holds no complaints.
void say(const std::string& line) {
  std::fprintf(stderr, "velmora-codesign: %s\n", line.c_str());
}

// Returns the exit status, so that a command can report and leave in one statement.
int badArguments(const std::string& problem) {
  return platform::reportBadArguments(program, problem);
}

// For failures that concern FILE itself, which is named in front of the reason. Trouble with
// certificates, keys or anchors goes through say() directly, as FILE is not to blame for it.
int refused(const std::string& file, const CodeSigning::Failure& failure) {
  say(file + ": " + failure.description());
  return exitRefused;
}

// What a command was given.
struct Arguments {
  // std::less<> lets find() take a string_view, so option() can look a name up without building a
  // string.
  std::map<std::string, std::string, std::less<>> options;
  std::string file;
};

// The options after the command, each "--name value" and each of `known`
// at most once, and the one file they apply to (when `needsFile`).
std::expected<Arguments, std::string> parse(std::span<const char* const> words, const std::set<std::string_view>& known,
                                            bool needsFile) {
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
    if (!needsFile) return std::unexpected("no FILE expected");
    if (haveFile) return std::unexpected("one FILE only");
    arguments.file = std::string(word);
    haveFile = true;
    return {};
  }));
  if (needsFile && (!haveFile || arguments.file.empty())) return std::unexpected("FILE missing");
  return arguments;
}

// Keeps "not given" apart from "given as empty". An empty --identifier thus passes the presence
// check in signCommand and is turned down by the identifier check after it.
std::optional<std::string> option(const Arguments& arguments, std::string_view name) {
  const auto found = arguments.options.find(name);
  if (found == arguments.options.end()) return std::nullopt;
  return found->second;
}

// Turns a failed open into the same Failure type that the signing functions return, so callers
// handle both through refused(). The descriptor is read-only and is not inherited by other
// programs.
std::expected<platform::UniqueFd, CodeSigning::Failure> openFile(const std::string& path) {
  auto fd = platform::System::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    return std::unexpected(
        CodeSigning::Failure{CodeSigning::Failure::Kind::unreadable, std::strerror(fd.error().errorNumber)});
  }
  // Moves the descriptor out of the result, so that ownership passes to the caller and it is
  // closed once.
  return std::move(*fd);
}

// Checks run from cheap to costly: arguments, then key and certificates, and FILE last. A wrong
// command line or an unusable key therefore leaves FILE untouched.
int signCommand(const Arguments& arguments) {
  const auto identifier = option(arguments, "--identifier");
  const auto certificate = option(arguments, "--cert");
  const auto key = option(arguments, "--key");
  if (!identifier || !certificate || !key) return badArguments("sign needs --identifier, --cert and --key");
  // An identifier no requirement could name would make a signature nobody accepts.
  if (!CodeRequirement::isValidIdentifier(*identifier)) {
    return badArguments("identifier must be letters, digits, marks, '-', '.' or '_'");
  }
  // The chain is optional; an empty path stands for none given.
  const auto identity =
      CodeSigning::SigningIdentity::load(*certificate, *key, option(arguments, "--chain").value_or(""));
  if (!identity) {
    say(identity.error().description());
    return exitRefused;
  }
  // Takes the path and not a descriptor from openFile, which would be read-only, while signing has
  // to change the file.
  const auto signature = CodeSigning::sign(arguments.file, *identifier, *identity);
  if (!signature) return refused(arguments.file, signature.error());
  std::printf("%s: signed as %s\n", arguments.file.c_str(), identifier->c_str());
  return 0;
}

int verifyCommand(const Arguments& arguments) {
  // Stays empty without --requirement, and then the signature's validity alone decides.
  std::optional<CodeSigning::Requirement> requirement;
  if (const auto text = option(arguments, "--requirement")) {
    // Parsed before any file is read, so a malformed requirement is a bad argument with status 2
    // and not a refusal of FILE.
    auto parsed = CodeRequirement::create(*text);
    if (!parsed) return badArguments("--requirement: " + parsed.error());
    requirement = std::move(*parsed);
  }
  // Without --anchors the system's trust store is used. A store that cannot be loaded ends the
  // command; verification never goes on without one.
  const auto anchors =
      CodeSigning::TrustStore::load(option(arguments, "--anchors").value_or(CodeSigning::TrustStore::systemPath()));
  if (!anchors) {
    say(anchors.error().description());
    return exitRefused;
  }
  const auto file = openFile(arguments.file);
  if (!file) return refused(arguments.file, file.error());
  // Works on the open descriptor, so the check keeps to the file that was opened even if the path
  // is given to another file meanwhile.
  const auto valid = CodeSigning::checkValidity(file->get(), *anchors, requirement);
  if (!valid) return refused(arguments.file, valid.error());
  std::printf("%s: valid\n", arguments.file.c_str());
  return 0;
}

// Loads no trust store and checks no requirement, so it also shows signatures that verify would
// refuse. The closing line says so, in case the output is taken for approval.
int displayCommand(const Arguments& arguments) {
  const auto file = openFile(arguments.file);
  if (!file) return refused(arguments.file, file.error());
  const auto info = CodeSigning::readSignature(file->get());
  if (!info) return refused(arguments.file, info.error());
  std::printf("%s\n", arguments.file.c_str());
  std::printf("identifier: %s\n", info->identifier.c_str());
  // A signature may carry no team. Passing a null pointer to %s is undefined, hence the substitute
  // text.
  std::printf("team: %s\n", info->team ? info->team->c_str() : "(none)");
  // The cast makes the argument match %llu whatever integer type codeLength has.
  std::printf("code: %llu bytes, SHA-256 %s\n", static_cast<unsigned long long>(info->codeLength),
              info->codeHash.c_str());
  std::printf("signer: %s\n", info->signer.c_str());
  std::printf("signer valid until: %s\n", info->signerNotAfter.c_str());
  for (const auto& certificate : info->certificates) std::printf("certificate: %s\n", certificate.c_str());
  std::printf("(not verified: use verify to check the signature)\n");
  return 0;
}

std::string sealFolder(const Arguments& arguments) {
  return option(arguments, "--seals").value_or(CodeSigning::systemSealFolder());
}

std::string anchorsPath(const Arguments& arguments) {
  return option(arguments, "--anchors").value_or(CodeSigning::TrustStore::systemPath());
}

// Seals are root's records: the check honours no others.
bool asRoot(std::string_view command) {
  if (::geteuid() == 0) return true;
  say(std::string(command) + ": only root may change seals (the check honours only root's)");
  return false;
}

int sealCommand(const Arguments& arguments) {
  if (!asRoot("seal")) return exitRefused;
  const auto sealed = CodeSigning::sealExecutable(arguments.file, anchorsPath(arguments), sealFolder(arguments));
  if (!sealed) {
    say("not sealed: " + sealed.error());
    return exitRefused;
  }
  std::printf("%s: sealed in %s\n", arguments.file.c_str(), sealed->c_str());
  return 0;
}

int unsealCommand(const Arguments& arguments) {
  if (!asRoot("unseal")) return exitRefused;
  const auto removed = CodeSigning::removeSeals(sealFolder(arguments), arguments.file);
  if (!removed) {
    if (removed.error().errorNumber == ENOENT) return 0;  // no folder, no seals
    say(sealFolder(arguments) + ": " + removed.error().description());
    return exitRefused;
  }
  for (const std::string& name : *removed) std::printf("%s: removed seal %s\n", arguments.file.c_str(), name.c_str());
  return 0;
}

// Whether the file a seal names is still the one sealed.
bool isCurrent(const CodeSigning::Seal& seal) {
  const auto fd = platform::System::open(seal.path, O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  const auto identity = platform::fileIdentity(fd->get());
  return identity && *identity == seal.file;
}

int sealsCommand(const Arguments& arguments) {
  const std::string folder = sealFolder(arguments);
  const auto seals = CodeSigning::listSeals(folder);
  if (!seals) {
    if (seals.error().errorNumber == ENOENT) return 0;
    say(folder + ": " + seals.error().description());
    return exitRefused;
  }
  for (const auto& file : *seals) {
    if (!file.seal) {
      std::printf("%s/%s: not a seal\n", folder.c_str(), file.name.c_str());
      continue;
    }
    const CodeSigning::Seal& seal = *file.seal;
    std::printf("%s: %s, team %s, until %lld%s\n", seal.path.c_str(), seal.identifier.c_str(), seal.team.c_str(),
                static_cast<long long>(seal.expires), isCurrent(seal) ? "" : " (stale: the file changed or is gone)");
  }
  return 0;
}

int sealApplicationCommand(const Arguments& arguments) {
  if (!asRoot("seal-application")) return exitRefused;
  const std::string folder = sealFolder(arguments);
  // Seals of files removed or replaced since: they can no longer hold.
  if (const auto seals = CodeSigning::listSeals(folder)) {
    for (const auto& file : *seals) {
      if (file.seal && isCurrent(*file.seal)) continue;
      if (platform::System::unlink(folder + "/" + file.name)) {
        std::printf("removed stale seal %s/%s\n", folder.c_str(), file.name.c_str());
      }
    }
  }
  const std::string entry = option(arguments, "--applications").value_or(std::string(applicationsFolder)) + "/" +
                            std::string(Branding::appBundleID) + ".desktop";
  if (!platform::System::stat(entry)) {
    std::printf("%s: none, nothing to seal\n", entry.c_str());
    return 0;
  }
  const auto executable = platform::ApplicationEntry::executable(entry);
  if (!executable) {
    say(executable.error());
    return exitRefused;
  }
  const auto sealed = CodeSigning::sealExecutable(*executable, anchorsPath(arguments), folder);
  if (sealed) {
    std::printf("%s: sealed in %s\n", executable->c_str(), sealed->c_str());
    return 0;
  }
  say("not sealed: " + sealed.error());
  (void)CodeSigning::removeSeals(folder, *executable);
  return exitRefused;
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
    bool needsFile = true;
  };
  const std::map<std::string_view, Command> commands = {
      {"sign", {{"--identifier", "--cert", "--key", "--chain"}, signCommand}},
      {"verify", {{"--anchors", "--requirement"}, verifyCommand}},
      {"display", {{}, displayCommand}},
      {"seal", {{"--anchors", "--seals"}, sealCommand}},
      {"unseal", {{"--seals"}, unsealCommand}},
      {"seals", {{"--seals"}, sealsCommand, false}},
      {"seal-application", {{"--anchors", "--seals", "--applications"}, sealApplicationCommand, false}},
  };
  const auto found = commands.find(command);
  if (found == commands.end()) {
    return badArguments(command.empty() ? "command missing" : "unknown command " + std::string(command));
  }
  const auto arguments =
      parse(std::span<const char* const>(argv + 2, argv + argc), found->second.options, found->second.needsFile);
  if (!arguments) return badArguments(arguments.error());
  return found->second.run(*arguments);
}
