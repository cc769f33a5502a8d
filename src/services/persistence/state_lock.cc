#include "services/persistence/state_lock.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "common/path_text.h"
#include "platform/platform.h"
#include "platform/private_files.h"

namespace corvane::persistence {
namespace {

// The holder as its file names it: "<host> <pid>". The file may be written
// by anyone who can write the directory, so only a short line of printable
// text from it reaches the log.
std::string HolderOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  if (line.size() > 200) line.resize(200);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  std::istringstream fields(line);
  std::string host;
  std::string pid;
  fields >> host >> pid;
  if (host.empty()) return "another process";
  if (pid.empty()) return "host " + host;
  return "host " + host + ", process " + pid;
}

std::string RefusalOf(const std::filesystem::path& path,
                      const platform::OpenFileInfo& info) {
  const std::string name = path_text::PathToUtf8(path);
  if (!info.regular) return name + ": not a regular file";
  return name + ": has " + std::to_string(info.links) + " links (a hard link)";
}

// Who holds it is for the administrator and the waiting server only: a
// failure to write it leaves the lock as good.
void WriteHolderLine(platform::NativeFile file) {
  std::string host = platform::HostName();
  if (host.empty()) host = "?";
  for (char& c : host) {
    if (c == ' ') c = '_';
  }
  const std::string text =
      host + " " + std::to_string(platform::ProcessId()) + "\n";
  if (platform::TruncateFile(file, 0)) {
    if (platform::WriteAt(file, 0, text)) (void)platform::SyncData(file);
  }
}

}  // namespace

StateLock::StateLock(std::filesystem::path directory)
    : path_(std::move(directory) / kFileName) {}

StateLock::~StateLock() { platform::ReleaseLock(lock_); }

StateLock::Attempt StateLock::TryTake(std::string& detail) {
  if (Held()) return Attempt::kTaken;
  auto locked = platform::TryLockFile(path_, platform::kPrivateFileMode);
  if (!locked) {
    detail = locked.error().message;
    return Attempt::kFailed;
  }
  if (locked->file == platform::kNoFile) {
    detail = HolderOf(path_);
    return Attempt::kBusy;
  }
  // Truncating a file with another name would cut that one as well.
  auto info = platform::InfoOf(locked->file);
  if (!info || !info->regular || info->links != 1) {
    platform::ReleaseLock(*locked);
    detail = !info ? info.error().message : RefusalOf(path_, *info);
    return Attempt::kFailed;
  }
  lock_ = *locked;
  WriteHolderLine(lock_.file);
  return Attempt::kTaken;
}

}  // namespace corvane::persistence
