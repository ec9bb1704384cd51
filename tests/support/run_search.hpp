#pragma once
// A randomised search over what users do with runs: applies of overlapping plans, rollbacks and
// redos of one or more runs, reads, the program killed at random points of its commits or of its
// requests, and other administrators' edits of the same values in between, each played by the real
// back end (its commands, its executor, its SQLite file) in a process of its own, against the
// directory model (directory_model.hpp) or against the tests' slapd.
//
// Every step of a sequence is one start of the program: a child process opens the data folder,
// connects, and does one thing as a user does it (read the directory; review a plan's preview and
// apply it; undo or redo a run), unless it is killed first (SIGKILL: right before or after its
// n-th commit, right before or after its n-th modification is sent, or at its n-th progress
// event). What the directory received is known exactly: the model is served by the searching
// process itself, and slapd writes every modification it made to its audit log. The steps that
// follow are chosen as the program's answers lead a user: an apply that was refused as outdated
// is followed by a read, a run that was cut off is redone or undone again.
//
// After every step the search checks:
//  1. every change's recorded state agrees with the directory, unless someone else (another
//     administrator, another change) touched that value since; a modification that the
//     directory received for a change is recorded, unless the change's send is still open or
//     someone else touched the value since;
//  2. every success in the audit is a modification that the directory received for that change,
//     and none is recorded twice;
//  3. an undo never removes a value that the change being undone did not put there;
//  4. no other administrator's value is ever removed or replaced by a modification that named
//     another value;
//  5. without other administrators: once every run has been redone to the end and then undone to
//     the end, in a random order of the runs, the directory is as it was before the first step.
// The checks judge by what the search itself knows: what the directory received and from whom,
// where it killed the program, and what the other administrators did. A request the program was
// killed after, before it could journal it, is one the program cannot know it sent (as after a
// power loss): checks 1 and 2 do not expect it recorded, and checks 3 and 4 still hold for it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/directory_model.hpp"

namespace vexa::test {
class DirectoryServers;
}

namespace vexa::test::search {

enum class Backend : std::uint8_t { Model, Slapd };

struct KillPlan {
  enum class At : std::uint8_t { None, BeforeCommit, AfterCommit, BeforeSend, AfterSend, AtProgress };
  At at = At::None;
  int nth = 0;  // 1 for the first commit, request or progress event of the step
};

struct Step {
  enum class Kind : std::uint8_t { Read, Apply, Rollback, Redo, ThirdParty };
  Kind kind = Kind::Read;
  int plan = 0;  // Apply: the plan's place in the scenario
  int run = 0;   // Rollback, Redo: the run's place among the runs created so far
  KillPlan kill;
  ModelModification edit;  // ThirdParty
};

struct Group {
  std::string attribute;
  std::vector<std::string> sources;
  std::string target;
};

// What a sequence starts from: the users with their values, and the plans of one project.
struct Scenario {
  struct User {
    std::string dn;
    std::string name;
    std::map<std::string, std::vector<std::string>> attributes;
  };
  std::vector<User> users;
  std::vector<std::vector<Group>> plans;
};

struct Sequence {
  Scenario scenario;
  std::vector<Step> steps;
  // The order of the runs in the round trip of check 5 is drawn from this.
  std::uint64_t round_trip_seed = 1;
};

std::string describe(const Sequence& sequence);

// A scenario drawn from `seed`: two to four users with a single-valued and a multi-valued attribute
// whose values differ in case and spacing, and one to three plans over them. `tag` goes into the
// DNs, so that the users of two sequences never share one (slapd keeps them all).
Scenario random_scenario(std::uint64_t seed, const std::string& tag);

// Where the sequences are played: the model, or the tests' slapd (started with its audit log by
// the caller, and kept for all the sequences of a search).
struct Stage {
  Backend backend = Backend::Model;
  DirectoryServers* servers = nullptr;  // Slapd
};

struct Played {
  Sequence sequence;                  // the steps that were played, as they were chosen
  std::optional<std::string> broken;  // the first check that failed, with its step
  std::set<std::string> kill_points;  // where a program was killed (kind, n, action)
  // The directory at the end: each user's attributes with their values.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> directory;
  // The states of each run's changes at the end, runs in the order they were created.
  std::vector<std::vector<std::string>> run_states;
};

// Plays a sequence of up to `max_steps` steps drawn from `seed`, each chosen after the one before
// has been played; `third_parties` lets other administrators edit values in between (otherwise
// the sequence ends with the round trip of check 5).
Played play_random(const Stage& stage, std::uint64_t seed, std::size_t max_steps, bool third_parties);

// Plays the given steps as they stand (a step that names a run that does not exist is skipped);
// `finish` adds the round trip of check 5 at the end.
Played play(const Stage& stage, const Sequence& sequence, bool finish);

// The shortest sequence that still breaks a check, found by leaving steps out and kills off, one at
// a time, as long as the result still fails.
Played shrink(const Stage& stage, const Played& failing, bool finish);

// The directory's values after a played sequence, for fixed cases that check the end state
// (the values of one user's attribute, as the directory holds them).
std::vector<std::string> final_values(const Played& played, const std::string& dn, const std::string& attribute);

}  // namespace vexa::test::search
