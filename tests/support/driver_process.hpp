#pragma once
// vexa-orrin-driver as a real child process: requests go to its standard input as JSON lines,
// its output lines are read back one by one.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::test {

class DriverProcess {
 public:
  // Starts the driver with XDG_DATA_HOME = `data_home` plus `extra_env`, on top of this
  // process's environment, and with the command-line arguments `args` (such as --extra-ca FILE).
  // With a `launcher` (a program with its arguments, e.g. setpriv to run as another user), the
  // driver is started through it.
  explicit DriverProcess(const std::filesystem::path& data_home,
                         const std::map<std::string, std::string>& extra_env = {},
                         const std::vector<std::string>& args = {}, const std::vector<std::string>& launcher = {});
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  void send_line(const std::string& line);
  // Sends {"id":id,"cmd":cmd,"args":args} and returns the answer line with that id; event
  // lines and other answers read meanwhile are kept for later.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The answer line with this id (of a line sent with send_line); other lines read meanwhile are
  // kept for later, as call() keeps them.
  nlohmann::json answer_to(const nlohmann::json& id);
  // The next output line, or nothing when the driver closed its output or the wait ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Closes the driver's input and waits for it to exit; returns its exit status.
  int finish();
  std::string stderr_text();
  // The lines that call() read past while it waited for its answer (events, other answers).
  std::vector<nlohmann::json>& others() { return others_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  long next_id_ = 1;
  std::vector<nlohmann::json> others_;
};

}  // namespace vexa::test
