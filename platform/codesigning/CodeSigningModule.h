#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesigning/CodeSigning.h"

// The code-signing services as a module of their own, for a program that
// checks a signature on only some of its runs: velmora-bridge starts for
// every message of some extensions, and loading OpenSSL's libcrypto at each
// start costs more than the rest of its start-up. Such a program links the
// on-demand form of CodeSigning.h (CodeSigningOnDemand.cpp), which loads the
// module from beside the program the first time a trust store is loaded or
// a signature checked; every other program links the services themselves.
// The module is built from the same sources, so both forms behave alike.
namespace velmora::platform::CodeSigningModule {

// The module's file name; it lies beside the program that loads it.
inline constexpr std::string_view fileName = "velmora-codesigning.so";

// What the module hands out, through the one symbol it exports.
struct EntryPoints {
  std::expected<CodeSigning::TrustStore, CodeSigning::Failure> (*loadTrustStore)(const std::string& path);
  std::expected<void, CodeSigning::Failure> (*checkValidity)(int code, const CodeSigning::TrustStore& anchors,
                                                             const std::optional<CodeSigning::Requirement>& requirement,
                                                             ValidityCache* cache);
};
inline constexpr const char* entryPointsSymbol = "velmoraCodeSigningEntryPoints";
using EntryPointsFunction = const EntryPoints* (*)();

// In a program that links the on-demand form: opens the module's file now,
// at start, and loads it from that descriptor when first used, so that a
// package upgrade in between cannot hand the running program another
// build's module. Called once, before any thread starts; without it the
// file is opened when first used.
void openBesideThisProgram();

}  // namespace velmora::platform::CodeSigningModule
