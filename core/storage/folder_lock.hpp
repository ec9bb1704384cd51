#pragma once
// FolderLock: the right of one process to use a data folder.
//
// Two copies of the program on one folder would each take the older database over, migrate and
// write the same file, and execute the same runs: the lock admits one. It is an exclusive flock on
// a file in the folder, held for as long as the object lives (the process's application state,
// until exit); the system lets go of it when the process ends in any way, so a killed program
// never blocks the next start. The descriptor is not inherited by child processes.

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
  // process (or another lock in this one) holds it, or with a text naming the lock file when it
  // cannot be opened.
  static std::expected<FolderLock, std::string> acquire(const std::filesystem::path& data_dir);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vexa::core::storage
