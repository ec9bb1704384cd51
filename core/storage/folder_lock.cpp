#include "core/storage/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vexa::core::storage {

std::expected<FolderLock, std::string> FolderLock::acquire(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("Cannot open the lock file {}: {}", path.string(), std::generic_category().message(errno)));
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(std::string(kAlreadyRunningText));
    return std::unexpected(
        fmt::format("Cannot lock the file {}: {}", path.string(), std::generic_category().message(error)));
  }
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vexa::core::storage
