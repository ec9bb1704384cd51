#pragma once
// FolderLock: the right of one process to use a data folder.
//
// Two copies of the program on one folder would each take the older database over, migrate and
// write the same file, and execute the same runs: the lock admits one. It is an exclusive flock on
// the data folder itself, through a descriptor of the folder: a file in the folder can be deleted
// or replaced while the program runs, and a second copy would then lock a new file of the same
// name, but the folder cannot be taken away from under the descriptor. The lock is held for as
// long as the object lives (the process's application state, until exit); the system lets go of
// it when the process ends in any way, so a killed program never blocks the next start. The
// descriptors are not inherited by child processes.
//
// The file vexa-orrin.lock in the folder, which earlier versions lock instead, is locked as well,
// so that an earlier version and this one never run on one folder together; and it is what stands
// in for the folder's lock where the file system cannot lock a folder (a network file system that
// takes flock for a byte-range lock, which a folder's read-only descriptor cannot hold).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexa::core::storage {

inline constexpr std::string_view kLockFile = "vexa-orrin.lock";
inline constexpr std::string_view kAlreadyRunningText = "Vexa Orrin is already running with this data folder";

class FolderLock {
 public:
  // Takes the lock of `data_dir` without waiting. Fails with kAlreadyRunningText when another
  // process (or another lock in this one) holds it, or with a text naming the folder or the lock
  // file when neither can be locked.
  static std::expected<FolderLock, std::string> acquire(const std::filesystem::path& data_dir);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  FolderLock(int folder_fd, int file_fd) : folder_fd_(folder_fd), file_fd_(file_fd) {}
  int folder_fd_;  // -1 where the folder cannot be locked
  int file_fd_;    // -1 where the lock file cannot be opened (the folder's lock holds alone then)
};

}  // namespace vexa::core::storage
