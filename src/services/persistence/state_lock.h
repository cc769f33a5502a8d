// One writer per state directory: a lock file in it that the server takes
// before it restores and holds until it ends, so that a second server on
// the same (possibly shared) directory neither restores nor writes. The
// lock outlives a removal of the file (see platform::TryLockFile).
#ifndef CORVANE_SERVICES_PERSISTENCE_STATE_LOCK_H_
#define CORVANE_SERVICES_PERSISTENCE_STATE_LOCK_H_

#include <filesystem>
#include <string>

#include "platform/file_io.h"

namespace corvane::persistence {

class StateLock {
 public:
  static constexpr const char* kFileName = "corvane.lock";

  explicit StateLock(std::filesystem::path directory);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  enum class Attempt { kTaken, kBusy, kFailed };
  // One try, which never waits. Taken: the file then holds this host's name
  // and process id. Busy: `detail` names the holder as its file says ("host
  // ws-01, process 4242"). Failed: `detail` gives the reason; a file at the
  // name that is not a plain file with that one name (a hard link) is
  // refused, never written.
  Attempt TryTake(std::string& detail);
  bool Held() const { return lock_.file != platform::kNoFile; }

 private:
  std::filesystem::path path_;
  platform::FileLock lock_;
};

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_STATE_LOCK_H_
