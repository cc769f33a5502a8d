// Files that hold lease ids or log lines, the same on every system: the
// permissions a file gets when it takes the place of another, and the names
// of the temp files a durable replace writes (and a crash may leave).
#ifndef CORVANE_PLATFORM_PRIVATE_FILES_H_
#define CORVANE_PLATFORM_PRIVATE_FILES_H_

#include <filesystem>

namespace corvane::platform {

// A lease id is all it takes to renew or drop a lease, so a file that holds
// them is for the service account alone.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// A directory made for such files (the persistence directory when missing).
inline constexpr std::filesystem::perms kPrivateDirectoryMode =
    std::filesystem::perms::owner_all;

// `wanted` without the permissions that `existing` lacks, so a file that
// takes the place of another (a replaced list, the next log after a
// rotation) is never open to more than the one before, nor to more than
// `wanted`. `existing` itself is looked at, never a link's target; when it
// is missing or not a regular file, `wanted` as it is.
std::filesystem::perms NarrowedMode(const std::filesystem::path& existing,
                                    std::filesystem::perms wanted);

// A new temp name beside `target`: its file name, ".tmp." and 16 random
// hexadecimal digits. Created exclusively, so a name that is taken (or a
// link planted there) is never written through; the caller tries another.
std::filesystem::path TempPathFor(const std::filesystem::path& target);
// Names tried before a replace gives up: only many planted files collide.
inline constexpr int kTempNameTries = 16;

// Removes what crashed replaces of `target` left beside it: files named as
// TempPathFor names them, and "<name>.tmp" of earlier versions. Only regular
// files; links and anything else of such a name are left alone. Errors are
// ignored: a leftover that stays costs only disk space.
void RemoveLeftoverTempFiles(const std::filesystem::path& target);

}  // namespace corvane::platform

#endif  // CORVANE_PLATFORM_PRIVATE_FILES_H_
