#pragma once
// The real directory servers of tests/fixtures/directory_servers (slapd and an MIT KDC on
// loopback, in a private folder, on free ports) for one test process. Starting takes about a
// second; the servers stop when the object goes, or when the test process ends in any way.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

class DirectoryServers {
 public:
  struct Options {
    unsigned generated_users = 2500;  // besides Alice, Reader and Bob
    bool naming_context = true;       // the RootDSE has defaultNamingContext
    bool sasl_layer = true;           // slapd offers GSSAPI security layers
    bool audit_log = false;           // slapd writes every modification it makes to DIR/audit.ldif
    unsigned idle_timeout = 0;        // seconds after which slapd closes an idle connection (0: never)
  };

  explicit DirectoryServers(Options options);
  DirectoryServers() : DirectoryServers(Options{}) {}
  ~DirectoryServers();
  DirectoryServers(const DirectoryServers&) = delete;
  DirectoryServers& operator=(const DirectoryServers&) = delete;

  // Servers with the default options, started on first use and shared by the tests of this
  // process that leave the data as they found it (or change only what they alone use).
  static DirectoryServers& shared();

  // A value the start script printed (DIR, LDAP_PORT, CA_FILE, USER_DN, ...).
  const std::string& value(const std::string& key) const;
  const std::map<std::string, std::string>& values() const { return values_; }
  std::uint16_t ldap_port() const;
  std::uint16_t ldaps_port() const;
  std::filesystem::path ca_file() const { return value("CA_FILE"); }
  unsigned user_count() const;

  // KRB5_CONFIG and KRB5CCNAME of this fixture in this process (the user's ticket cache).
  void use_kerberos() const;
  // What a child process needs to reach the servers under their DNS name: the Kerberos
  // variables and nss_wrapper with the fixture's hosts file (dc1.corp.example.test). Its
  // ASAN_OPTIONS replace the caller's: add those to it when they matter.
  std::map<std::string, std::string> client_environment() const;

  void stop_slapd();
  // Kills slapd at once (SIGKILL from this process, no script in between), for a server that
  // goes away at a chosen moment; start_slapd brings it back.
  void kill_slapd();
  void start_slapd();
  // Stops and continues slapd's process (SIGSTOP, SIGCONT): a server that stops answering.
  void pause_slapd() const;
  void resume_slapd() const;
  pid_t slapd_pid() const;

  // Runs ldapmodify as the directory manager with this LDIF (a third party's change).
  void ldapmodify(const std::string& ldif) const;
  // How many search requests slapd has logged so far whose log line holds `fragment` (slapd logs
  // the filter as it parsed it, e.g. "(&(?objectCategory=person)(objectClass=user))").
  std::size_t logged_searches(const std::string& fragment) const;
  // How many modifications slapd has logged as answered with success (err=0), by the DN as slapd
  // logged it, in lower case.
  std::map<std::string, std::size_t> successful_modifications() const;
  // How many connections slapd has logged as closed for `reason` ("idletimeout", say).
  std::size_t closed_connections(const std::string& reason) const;
  // The end of slapd's log now, a place to read on from.
  std::uintmax_t log_end() const;
  // Waits until every connection that slapd accepted past `from` of its log is closed again: slapd
  // closes one whose client is gone (killed, say) only once the operations it was carrying out
  // on it are done, so their effects are then in the directory. Throws after a minute.
  void wait_for_connections_closed(std::uintmax_t from) const;

 private:
  std::map<std::string, std::string> values_;
};

// Stops slapd from answering (pause_slapd) for as long as it lives or until resume(), so that a
// failed check cannot leave slapd stopped.
class PausedSlapd {
 public:
  explicit PausedSlapd(const DirectoryServers& servers) : servers_(servers) { servers_.pause_slapd(); }
  ~PausedSlapd() { resume(); }
  PausedSlapd(const PausedSlapd&) = delete;
  PausedSlapd& operator=(const PausedSlapd&) = delete;
  void resume() {
    if (std::exchange(paused_, false)) servers_.resume_slapd();
  }

 private:
  const DirectoryServers& servers_;
  bool paused_ = true;
};

// Runs a program with arguments and extra environment; returns its exit status and output.
struct ProgramResult {
  int status = -1;
  std::string output;
};
ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::string& input = {});

}  // namespace vexa::test
