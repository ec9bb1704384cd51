#include "core/storage/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vexa::core::storage {
namespace {

// An exclusive flock without waiting (again after a signal): 0, or the errno of the failure.
int lock_now(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void close_if_open(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<FolderLock, std::string> FolderLock::acquire(const std::filesystem::path& data_dir) {
  int folder = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return std::unexpected(fmt::format("Cannot open the data folder {}: {}", data_dir.string(), error_text(errno)));
  }
  const int folder_error = lock_now(folder);
  if (folder_error == EWOULDBLOCK) {
    ::close(folder);
    return std::unexpected(std::string(kAlreadyRunningText));
  }
  if (folder_error != 0) {
    // This file system cannot lock a folder: the lock file stands in for it.
    ::close(folder);
    folder = -1;
  }

  const std::filesystem::path path = data_dir / kLockFile;
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int file_error = file < 0 ? errno : lock_now(file);
  if (file_error == 0) return FolderLock(folder, file);
  close_if_open(file);
  if (file >= 0 && file_error == EWOULDBLOCK) {
    close_if_open(folder);
    return std::unexpected(std::string(kAlreadyRunningText));
  }
  // A lock file that cannot be opened or locked cannot be held by an earlier version either: the
  // folder's lock is enough, where there is one.
  if (folder >= 0) return FolderLock(folder, -1);
  return std::unexpected(fmt::format("{} {}: {}", file < 0 ? "Cannot open the lock file" : "Cannot lock the file",
                                     path.string(), error_text(file_error)));
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)), file_fd_(std::exchange(other.file_fd_, -1)) {}

FolderLock::~FolderLock() {
  close_if_open(file_fd_);
  close_if_open(folder_fd_);
}

}  // namespace vexa::core::storage
