// The parts of DurableReplacement that are the same on every system; the
// file calls are in platform_posix.cc and platform_windows.cc.
#include <utility>

#include "platform/platform.h"

namespace corvane::platform {

// Moves a replacement in progress between objects and offers a one-call form of open, write and
// commit. The open handle marks who owns the temp file, so a move leaves kNoFile behind and the
// source no longer removes it.
DurableReplacement::DurableReplacement(DurableReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      file_(std::exchange(other.file_, kNoFile)),
      written_(other.written_),
      flushed_(other.flushed_) {}

DurableReplacement& DurableReplacement::operator=(
    DurableReplacement&& other) noexcept {
  if (this != &other) {
    // Drops this object's own unfinished temp file before its path and handle are overwritten.
    Abandon();
    target_ = std::move(other.target_);
    tmp_ = std::move(other.tmp_);
    file_ = std::exchange(other.file_, kNoFile);
    written_ = other.written_;
    flushed_ = other.flushed_;
  }
  return *this;
}

Status<> ReplaceFileDurably(const std::filesystem::path& target,
                            std::string_view contents) {
  auto replacement = DurableReplacement::Open(target);
  if (!replacement.ok()) return replacement.error();
  if (Status<> written = replacement->Write(contents); !written.ok()) {
    return written;
  }
  return replacement->Commit();
}

}  // namespace corvane::platform
