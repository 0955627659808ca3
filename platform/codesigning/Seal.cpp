#include "platform/codesigning/Seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <set>

#include "platform/system/Files.h"
#include "platform/system/Propagate.h"
#include "platform/system/SystemCall.h"
#include "platform/threads/Mutex.h"

namespace velmora::platform::CodeSigning {
namespace {

using namespace SealReasons;

constexpr std::string_view formatLine = "velmora-seal 1";
constexpr std::string_view sealSuffix = ".seal";
constexpr std::string_view notHonouredPrefix = "seal ";
constexpr std::string_view notHonouredMiddle = " not honoured, checking in full: ";

std::string identityText(const FileIdentity& file) {
  return std::to_string(file.device) + " " + std::to_string(file.inode) + " " + std::to_string(file.size) + " " +
         std::to_string(file.changeSeconds) + " " + std::to_string(file.changeNanoseconds);
}

// Reads one "key value" line off the front of `text`.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view key) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
  return line.substr(key.size() + 1);
}

template <typename Number>
bool takeNumber(std::string_view& text, Number& number) {
  const auto end = text.find(' ');
  const std::string_view digits = text.substr(0, end);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || digits[0] == '-' || digits[0] == '+') return false;
  const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || last != digits.data() + digits.size()) return false;
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return true;
}

std::optional<FileIdentity> parseIdentity(std::string_view text) {
  if (text.ends_with(' ')) return std::nullopt;
  FileIdentity file;
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  if (!takeNumber(text, device) || !takeNumber(text, inode) || !takeNumber(text, size) ||
      !takeNumber(text, file.changeSeconds) || !takeNumber(text, file.changeNanoseconds) || !text.empty()) {
    return std::nullopt;
  }
  if (file.changeNanoseconds >= 1'000'000'000) return std::nullopt;
  file.device = static_cast<dev_t>(device);
  file.inode = static_cast<ino_t>(inode);
  file.size = static_cast<off_t>(size);
  return file;
}

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

FileIdentity identityOf(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

SealVerdict ignored(std::string_view reason, std::string sealPath) {
  return SealVerdict{SealVerdict::Kind::ignored, {}, std::string(reason), std::move(sealPath)};
}

// Reads the whole of an open seal file, up to maxSealBytes.
std::optional<std::string> readSealText(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto got = System::read(fd, buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return text;
    text.append(buffer.data(), *got);
    if (text.size() > maxSealBytes) return std::nullopt;
  }
}

// The notice sink and the seal files already told of; each lock guards its
// own member.
struct Notices {
  std::function<void(std::string_view)> sink;
  Mutex toldLock;
  std::set<std::string> told GUARDED_BY(toldLock);
};

Notices& notices() {
  static auto* shared = new Notices();  // never destroyed: a check may run on another thread at exit
  return *shared;
}

}  // namespace

std::string encodeSeal(const Seal& seal) {
  std::string text(formatLine);
  text += "\npath " + seal.path;
  text += "\nfile " + identityText(seal.file);
  text += "\nidentifier " + seal.identifier;
  text += "\nteam " + seal.team;
  text += "\ncode-hash " + seal.codeHash;
  text += "\ntrust-store " + identityText(seal.trustStore);
  text += "\nexpires " + std::to_string(seal.expires);
  text += "\n";
  return text;
}

std::optional<Seal> decodeSeal(std::string_view text) {
  if (text.size() > maxSealBytes || !text.starts_with(formatLine) || text.substr(formatLine.size(), 1) != "\n") {
    return std::nullopt;
  }
  text.remove_prefix(formatLine.size() + 1);
  Seal seal;
  const auto path = takeLine(text, "path");
  const auto file = takeLine(text, "file");
  const auto identifier = takeLine(text, "identifier");
  const auto team = takeLine(text, "team");
  const auto codeHash = takeLine(text, "code-hash");
  const auto trustStore = takeLine(text, "trust-store");
  auto expires = takeLine(text, "expires");
  if (!path || !file || !identifier || !team || !codeHash || !trustStore || !expires || !text.empty()) {
    return std::nullopt;
  }
  const auto fileIdentity = parseIdentity(*file);
  const auto storeIdentity = parseIdentity(*trustStore);
  if (!fileIdentity || !storeIdentity || !path->starts_with('/') || codeHash->size() != 64 || !isHex(*codeHash) ||
      expires->ends_with(' ') || !takeNumber(*expires, seal.expires) || !expires->empty()) {
    return std::nullopt;
  }
  seal.path = std::string(*path);
  seal.file = *fileIdentity;
  seal.identifier = std::string(*identifier);
  seal.team = std::string(*team);
  seal.codeHash = std::string(*codeHash);
  seal.trustStore = *storeIdentity;
  return seal;
}

std::string sealFileName(const FileIdentity& file) {
  return std::to_string(file.device) + "-" + std::to_string(file.inode) + std::string(sealSuffix);
}

std::optional<std::string> unsealable(int fd, const struct stat& status) {
  if (status.st_uid != 0) return std::string(notRoots);
  if (Files::othersMayWrite(status)) return std::string(writable);
  struct statvfs fileSystem {};
  if (::fstatvfs(fd, &fileSystem) != 0 || (fileSystem.f_flag & ST_NOSUID) != 0) return std::string(userMountable);
  return std::nullopt;
}

SealVerdict judgeSeal(int code, const std::optional<Requirement>& requirement, const SealPlaces& places,
                      std::int64_t now) {
  const auto executable = System::fstat(code);
  if (!executable || !S_ISREG(executable->st_mode)) return {};
  const FileIdentity identity = identityOf(*executable);
  const std::string name = sealFileName(identity);
  const std::string sealPath = places.folder + "/" + name;

  const auto folder = System::open(places.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!folder) {
    // ENOTDIR: a link to a file, or a file; ELOOP: a link.
    if (folder.error().errorNumber == ELOOP || folder.error().errorNumber == ENOTDIR) {
      return ignored(folderIsLink, sealPath);
    }
    return {};
  }
  const int sealFd = ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (sealFd < 0) {
    if (errno == ELOOP) return ignored(sealIsLink, sealPath);
    return {};
  }
  const UniqueFd sealFile(sealFd);
  const auto folderStatus = System::fstat(folder->get());
  if (!folderStatus || folderStatus->st_uid != 0) return ignored(folderNotRoots, sealPath);
  if (Files::othersMayWrite(*folderStatus)) return ignored(folderWritable, sealPath);
  const auto sealStatus = System::fstat(sealFile.get());
  if (!sealStatus || !S_ISREG(sealStatus->st_mode)) return ignored(sealNotRegular, sealPath);
  if (sealStatus->st_uid != 0) return ignored(sealNotRoots, sealPath);
  if (Files::othersMayWrite(*sealStatus)) return ignored(sealWritable, sealPath);
  if (sealStatus->st_size > static_cast<off_t>(maxSealBytes)) return ignored(sealTooLarge, sealPath);
  const auto text = readSealText(sealFile.get());
  if (!text) return ignored(sealTooLarge, sealPath);
  const auto seal = decodeSeal(*text);
  if (!seal) return ignored(sealMalformed, sealPath);

  if (const auto problem = unsealable(code, *executable)) {
    return ignored(*problem, sealPath);
  }
  if (seal->file.device != identity.device || seal->file.inode != identity.inode) return ignored(otherFile, sealPath);
  if (seal->file != identity) return ignored(fileChanged, sealPath);
  const auto store = System::stat(places.trustStore);
  if (!store || identityOf(*store) != seal->trustStore) return ignored(trustStoreChanged, sealPath);
  if (now >= seal->expires) return ignored(expired, sealPath);

  SealVerdict verdict{SealVerdict::Kind::honoured, {}, {}, sealPath};
  if (requirement) verdict.result = evaluate(*requirement, seal->identifier, seal->team);
  return verdict;
}

std::string sealNotHonouredLine(const std::string& sealPath, const std::string& reason) {
  return std::string(notHonouredPrefix) + sealPath + std::string(notHonouredMiddle) + reason;
}

void setSealNotices(std::function<void(std::string_view line)> sink) {
  notices().sink = std::move(sink);
}

std::optional<std::expected<void, Failure>> checkSealed(int code, const std::optional<Requirement>& requirement,
                                                        const SealPlaces& places) {
  // The wall clock, as certificates' expiry is measured on it.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  SealVerdict verdict = judgeSeal(code, requirement, places, now);
  switch (verdict.kind) {
    case SealVerdict::Kind::absent: return std::nullopt;
    case SealVerdict::Kind::honoured: return std::move(verdict.result);
    case SealVerdict::Kind::ignored: break;
  }
  Notices& shared = notices();
  if (shared.sink) {
    bool first = false;
    {
      const MutexLock hold(shared.toldLock);
      first = shared.told.insert(verdict.sealPath).second;
    }
    if (first) shared.sink(sealNotHonouredLine(verdict.sealPath, verdict.reason));
  }
  return std::nullopt;
}

std::expected<std::vector<SealFile>, SystemError> listSeals(const std::string& folder) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return std::unexpected(SystemError{"opendir", errno});
  std::vector<SealFile> seals;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(sealSuffix) || name.starts_with('.')) continue;
    SealFile file{std::string(name), std::nullopt};
    if (auto text = Files::read(folder + "/" + file.name, maxSealBytes, Files::Links::refuse)) {
      file.seal = decodeSeal(*text);
    }
    seals.push_back(std::move(file));
  }
  ::closedir(directory);
  std::sort(seals.begin(), seals.end(), [](const SealFile& a, const SealFile& b) { return a.name < b.name; });
  return seals;
}

std::expected<std::string, SystemError> writeSeal(const std::string& folder, const Seal& seal) {
  if (const auto made = System::mkdir(folder, 0755); !made && made.error().errorNumber != EEXIST) {
    return std::unexpected(made.error());
  }
  const std::string name = sealFileName(seal.file);
  VELMORA_ASSIGN_OR_RETURN(auto file, Files::AtomicFile::create(folder + "/" + name, folder + "/.seal-XXXXXX"));
  VELMORA_RETURN_IF_ERROR(System::writeAll(file.fd(), encodeSeal(seal)));
  VELMORA_RETURN_IF_ERROR(file.commit(0644));
  // The file's earlier seals (another inode before an upgrade replaced it).
  VELMORA_ASSIGN_OR_RETURN(const auto seals, listSeals(folder));
  for (const SealFile& other : seals) {
    if (other.name != name && other.seal && other.seal->path == seal.path) {
      (void)System::unlink(folder + "/" + other.name);
    }
  }
  return folder + "/" + name;
}

std::expected<std::vector<std::string>, SystemError> removeSeals(const std::string& folder, const std::string& path) {
  std::optional<std::string> current;
  if (const auto status = System::stat(path)) current = sealFileName(identityOf(*status));
  VELMORA_ASSIGN_OR_RETURN(const auto seals, listSeals(folder));
  std::vector<std::string> removed;
  for (const SealFile& seal : seals) {
    if (seal.name != current && !(seal.seal && seal.seal->path == path)) continue;
    VELMORA_RETURN_IF_ERROR(System::unlink(folder + "/" + seal.name));
    removed.push_back(seal.name);
  }
  return removed;
}

}  // namespace velmora::platform::CodeSigning
