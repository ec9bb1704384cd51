// The randomised search over runs (support/run_search.hpp): the model it plays against checked
// against slapd, the cut-offs that earlier rounds found as fixed cases, and the search itself, a
// bounded number of sequences with a fresh seed each run (the seed is printed), against the model
// and against the tests' slapd.
//
// A longer search is one command, for example 10,000 sequences against the model and 500 against
// slapd on the optimised build:
//   VEXA_SEARCH_SEQUENCES=10000 VEXA_SEARCH_SLAPD_SEQUENCES=500 build/asan/tests/vexa_tests
//     --gtest_filter='RunSearch.Randomised*'
// VEXA_SEARCH_SEED replays a search from its seed; each failure prints its sequence's seed and
// the shortest sequence that still fails, and VEXA_SEARCH_SEQUENCE_SEED plays that one sequence
// alone (with VEXA_SEARCH_THIRD_PARTIES=0 for one of the sequences without other administrators).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/ad/ldap/ldap_directory.hpp"
#include "core/model/secret_text.hpp"
#include "support/directory_model.hpp"
#include "support/directory_servers.hpp"
#include "support/run_search.hpp"

namespace vexa::test {
namespace {

using search::Backend;
using search::KillPlan;
using search::Step;

std::size_t from_environment(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<std::size_t>(std::stoull(text)) : fallback;
}

std::uint64_t search_seed() {
  if (const char* text = std::getenv("VEXA_SEARCH_SEED"); text != nullptr && *text != '\0') return std::stoull(text);
  return std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
}

DirectoryServers& audited_slapd() {
  static DirectoryServers servers(DirectoryServers::Options{.generated_users = 0, .audit_log = true});
  return servers;
}

// ---------------------------------------------------------------------------------------------
// The model against slapd: the same modifications, one after the other, on one user of each, give
// the same result codes and the same values.

TEST(RunSearch, TheModelAnswersModificationsAsSlapdDoes) {
  DirectoryServers& servers = audited_slapd();
  struct Request {
    std::string attribute;
    std::optional<std::string> remove;
    std::optional<std::string> add;
  };
  // From an empty user: additions, a second value on a single-valued attribute, deletions by a
  // value in another case or spacing, an addition of a value held in another case, a replacement
  // in one request, and deletions of what is not there.
  const std::vector<Request> requests{
      {"department", std::nullopt, "Ops Team"},
      {"department", std::nullopt, "Field Ops"},
      {"department", "ops team", "Field Ops"},
      {"department", "FIELD  OPS", std::nullopt},
      {"department", std::nullopt, " Ops\tTeam "},
      {"department", "Ops Team", "Backoffice"},
      {"department", "Ops Team", "Ops Team"},
      {"departmentNumber", std::nullopt, "n1"},
      {"departmentNumber", std::nullopt, "N1"},
      {"departmentNumber", std::nullopt, "n2"},
      {"departmentNumber", "N2", "n3"},
      {"departmentNumber", "n1", "N3"},
      {"departmentNumber", "nx", std::nullopt},
      {"departmentNumber", "n1", "nx"},
      {"departmentNumber", "N1", "n 1"},
      {"departmentNumber", "n  1", "N1"},
      {"description", std::nullopt, "first"},
      {"description", std::nullopt, "FIRST"},
      {"description", "first", "second"},
  };
  const std::string dn = "CN=Model Check,CN=Users,DC=corp,DC=example,DC=test";
  servers.ldapmodify(fmt::format(
      "dn: {}\nchangetype: add\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: user\ncn: Model Check\nsn: Check\n",
      dn));
  auto connected = core::ad::ldap::ldap_connect(
      "localhost", std::nullopt,
      core::ad::ldap::ExplicitCredentials{servers.value("MANAGER_DN"),
                                          core::model::SecretText(std::string(servers.value("MANAGER_PASSWORD")))},
      servers.ldaps_port(), core::model::Transport::Ldaps, servers.ca_file());
  ASSERT_TRUE(connected) << connected.error().text();
  core::ad::ldap::LdapDirectory& slapd = **connected;

  DirectoryModel model;
  model.add_user(dn, "Model Check", {});
  for (const Request& r : requests) {
    const ModelOutcome expected = model.modify({dn, r.attribute, r.remove, r.add}, ValueOwner{});
    const core::ad::ModifyOutcome answered = slapd.modify(dn, r.attribute, r.remove, r.add);
    const std::string what = fmt::format("{} remove {} add {}", r.attribute, r.remove.value_or("-"), r.add.value_or("-"));
    EXPECT_EQ(expected.code == kLdapSuccess, answered.is_applied()) << what << ": " << answered.message();
    // The LDAP provider tells a vanished or doubled value (conflict) from a refusal (failed).
    const bool conflict = expected.code == kLdapNoSuchAttribute || expected.code == kLdapTypeOrValueExists;
    EXPECT_EQ(conflict, answered.kind() == core::ad::ModifyOutcome::Kind::Conflict) << what << ": " << answered.message();
    auto held = slapd.read_values(dn, r.attribute);
    ASSERT_TRUE(held) << held.error().text();
    std::vector<std::string> in_model;
    const auto model_values = model.values(dn, r.attribute);
    for (const ModelValue& v : *model_values) in_model.push_back(v.text);
    std::ranges::sort(*held);
    std::ranges::sort(in_model);
    EXPECT_EQ(*held, in_model) << what;
  }
  slapd.close();
  servers.ldapmodify(fmt::format("dn: {}\nchangetype: delete\n", dn));
}

// ---------------------------------------------------------------------------------------------
// Fixed cases: sequences that earlier rounds of the program got wrong, each with the end state a
// user expects besides the search's checks.

search::Scenario two_numbers_to_one() {
  search::Scenario scenario;
  scenario.users.push_back({"CN=Fixed One,CN=Users,DC=corp,DC=example,DC=test", "Fixed One",
                            {{"departmentNumber", {"n1", "n2"}}}});
  scenario.plans.push_back({{"departmentNumber", {"n1", "n2"}, "N"}});
  return scenario;
}

Step apply(int plan, KillPlan kill = {}) { return Step{Step::Kind::Apply, plan, 0, kill, {}}; }
Step undo(int run, KillPlan kill = {}) { return Step{Step::Kind::Rollback, 0, run, kill, {}}; }
Step redo(int run, KillPlan kill = {}) { return Step{Step::Kind::Redo, 0, run, kill, {}}; }
Step read() { return Step{Step::Kind::Read, 0, 0, {}, {}}; }
Step edit(const std::string& dn, const std::string& attribute, std::optional<std::string> remove,
          std::optional<std::string> add) {
  return Step{Step::Kind::ThirdParty, 0, 0, {}, {dn, attribute, std::move(remove), std::move(add)}};
}
// Killed right after the first change was recorded: its progress event is the second of the apply.
constexpr KillPlan kAfterFirstChange{KillPlan::At::AtProgress, 2};

struct FixedCase {
  const char* name;
  search::Scenario scenario;
  std::vector<Step> steps;
  std::string dn;
  std::string attribute;
  std::vector<std::string> expected;
};

void PrintTo(const FixedCase& c, std::ostream* out) { *out << c.name; }

// Each case is played against the model and against slapd.
class RunSearchFixed : public ::testing::TestWithParam<std::tuple<FixedCase, Backend>> {};

TEST_P(RunSearchFixed, EndsAsAUserExpects) {
  const auto& [c, backend] = GetParam();
  const search::Stage stage{backend, backend == Backend::Slapd ? &audited_slapd() : nullptr};
  const search::Played played = search::play(stage, {c.scenario, c.steps}, false);
  EXPECT_FALSE(played.broken) << *played.broken << "\n" << search::describe(played.sequence);
  std::vector<std::string> values = search::final_values(played, c.dn, c.attribute);
  std::ranges::sort(values);
  EXPECT_EQ(values, c.expected) << search::describe(played.sequence);
}

const std::string kOne = "CN=Fixed One,CN=Users,DC=corp,DC=example,DC=test";
const std::string kTwo = "CN=Fixed Two,CN=Users,DC=corp,DC=example,DC=test";

search::Scenario two_users_one_department() {
  search::Scenario scenario;
  scenario.users.push_back({kOne, "Fixed One", {{"department", {"ops team"}}}});
  scenario.users.push_back({kTwo, "Fixed Two", {{"department", {"OPS TEAM"}}}});
  scenario.plans.push_back({{"department", {"ops team", "OPS TEAM"}, "Ops Team"}});
  return scenario;
}

// One change of n1 to nx beside a value n3 that the plan leaves; N2 goes to nx as well.
search::Scenario number_and_another() {
  search::Scenario scenario;
  scenario.users.push_back({kOne, "Fixed One", {{"departmentNumber", {"n1", "n3"}}}});
  scenario.plans.push_back({{"departmentNumber", {"n1", "N2"}, "nx"}});
  return scenario;
}
search::Scenario one_department() {
  search::Scenario scenario;
  scenario.users.push_back({kOne, "Fixed One", {{"department", {"ops team"}}}});
  scenario.plans.push_back({{"department", {"ops team"}, "Ops Team"}});
  return scenario;
}
// n1 and N2 both to n3, and a second plan that turns N2 into n2.
search::Scenario two_numbers_and_a_second_plan() {
  search::Scenario scenario;
  scenario.users.push_back({kOne, "Fixed One", {{"departmentNumber", {"n1", "N2"}}}});
  scenario.plans.push_back({{"departmentNumber", {"N2", "n1"}, "n3"}});
  scenario.plans.push_back({{"departmentNumber", {"N2"}, "n2"}});
  return scenario;
}
// N2 to NX, and a second plan that turns n1 into N2.
search::Scenario number_to_another_and_back() {
  search::Scenario scenario;
  scenario.users.push_back({kOne, "Fixed One", {{"departmentNumber", {"n1", "N2"}}}});
  scenario.plans.push_back({{"departmentNumber", {"N2"}, "NX"}});
  scenario.plans.push_back({{"departmentNumber", {"n1"}, "N2"}});
  return scenario;
}
// Killed right after the modification of the only change went out.
constexpr KillPlan kAfterItsModification{KillPlan::At::AfterSend, 1};
// N1 and NX to N2, and a second plan that turns n3 and N2 into N1.
search::Scenario one_number_there_already() {
  search::Scenario scenario;
  scenario.users.push_back({kOne, "Fixed One", {{"departmentNumber", {"N1", "n3", "NX"}}}});
  scenario.plans.push_back({{"departmentNumber", {"N1", "NX"}, "N2"}});
  scenario.plans.push_back({{"departmentNumber", {"n3", "N2"}, "N1"}});
  return scenario;
}

// Killed right before the modification of the only change goes out.
constexpr KillPlan kBeforeItsModification{KillPlan::At::BeforeSend, 1};

INSTANTIATE_TEST_SUITE_P(
    Cases, RunSearchFixed,
    ::testing::Combine(::testing::Values(
        // Cut off right before its modification goes out; someone else then makes exactly that
        // change by hand. The program never sent it, so it is not the program's to undo: the undo,
        // or a redo and an undo, leave the other administrator's value.
        FixedCase{"SomeoneElsesIdenticalEditAfterACutOffIsLeftByTheUndo", one_department(),
                  {apply(0, kBeforeItsModification), edit(kOne, "department", "ops team", "Ops Team"), undo(0)},
                  kOne, "department", {"Ops Team"}},
        FixedCase{"SomeoneElsesIdenticalEditAfterACutOffIsLeftByTheRedoAndUndo", one_department(),
                  {apply(0, kBeforeItsModification), edit(kOne, "department", "ops team", "Ops Team"), redo(0),
                   undo(0)},
                  kOne, "department", {"Ops Team"}},
        // The same for an undo cut off before its modification goes out, with someone else giving
        // the old value back by hand: a redo then must not put the run's value over it.
        FixedCase{"SomeoneElsesIdenticalUndoAfterACutOffIsLeftByTheRedo", one_department(),
                  {apply(0), undo(0, kBeforeItsModification), edit(kOne, "department", "Ops Team", "ops team"),
                   undo(0), redo(0)},
                  kOne, "department", {"ops team"}},
        // Cut off right after the modification went out, before the program heard of it: the
        // program cannot show that it sent it and leaves the value; its redo records a conflict.
        FixedCase{"AModificationThatWentOutUnheardIsLeftByTheUndo", one_department(),
                  {apply(0, kAfterItsModification), undo(0), redo(0), undo(0)}, kOne, "department", {"Ops Team"}},
        // Run A adds N for n1 and is cut off before it removes n2; run B removes n2; undoing A
        // takes back A's only modification.
        FixedCase{"AnotherRunMadeTheCutOffChange", two_numbers_to_one(),
                  {apply(0, kAfterFirstChange), apply(0), read(), apply(0), undo(0)}, kOne, "departmentNumber",
                  {"n1"}},
        // The same with someone else removing n2, then an undo, or a redo and an undo.
        FixedCase{"SomeoneElseMadeTheCutOffChangeThenUndo", two_numbers_to_one(),
                  {apply(0, kAfterFirstChange), apply(0), read(), edit(kOne, "departmentNumber", "n2", std::nullopt),
                   undo(0)},
                  kOne, "departmentNumber", {"n1"}},
        FixedCase{"SomeoneElseMadeTheCutOffChangeThenRedoAndUndo", two_numbers_to_one(),
                  {apply(0, kAfterFirstChange), apply(0), read(), edit(kOne, "departmentNumber", "n2", std::nullopt),
                   redo(0), undo(0)},
                  kOne, "departmentNumber", {"n1"}},
        // Two runs of one department plan: A is cut off before its second change goes out, B makes
        // that change, and undoing A leaves B's change alone.
        FixedCase{"ANoteNeverSentIsNotTakenForAnotherRunsChange", two_users_one_department(),
                  {apply(0, kAfterFirstChange), read(), apply(0), undo(0)}, kTwo, "department", {"Ops Team"}},
        // Cut off right after its modification went out and was journalled; someone else then
        // replaces another value of the same attribute. The next run settles the open send on the
        // two values that the change is about: made, so recorded, and the new run finds nothing
        // left to change there.
        FixedCase{"SomeoneElseEditedAnotherValueAfterTheCutOff", number_and_another(),
                  {apply(0, kAfterItsModification), edit(kOne, "departmentNumber", "n3", "N2"), read(), apply(0)},
                  kOne, "departmentNumber", {"nx"}},
        // Run B's apply is cut off after its modification went out; a redo of run A, cut off
        // before it reads the values, must not take them as its own: the redo of B that follows
        // records the modification as B's alone.
        FixedCase{"ANoteOfAnotherRunStandsOnTheValues", one_department(),
                  {apply(0), undo(0), read(), apply(0, {KillPlan::At::BeforeCommit, 3}),
                   redo(0, {KillPlan::At::BeforeCommit, 2}), redo(1)},
                  kOne, "department", {"Ops Team"}},
        // Run A's undo is cut off before its only modification goes out; the redo of A that
        // follows must leave the change applied, so that the last undo takes back A's n3.
        FixedCase{"ANoteSettledByAnotherChangeLeavesItsChangeAsItWas", two_numbers_and_a_second_plan(),
                  {apply(0), undo(0), read(), apply(1), redo(0), undo(0, {KillPlan::At::BeforeSend, 1}), redo(0),
                   undo(0)},
                  kOne, "departmentNumber", {"n1", "n2"}},
        // Run A's undo finds its old value N2 back (run B put it there) and only takes NX away, and
        // is cut off before that is recorded; the next undo of A settles its open send as made.
        FixedCase{"AnUndoThatOnlyTookItsValueAwayIsSettledAsMade", number_to_another_and_back(),
                  {apply(0), read(), apply(1), undo(0, {KillPlan::At::BeforeCommit, 2}), undo(0), undo(1)},
                  kOne, "departmentNumber", {"N2", "n1"}},
        // Run A's n3 to N1 finds N1 there and only removes n3; later runs take N1 away and put it
        // back, and their undos leave it gone, so A's undo gives n3 back and A's redo then adds N1
        // itself. Undoing the run that had taken the first N1 away gives it back, and A's last
        // undo must leave it: A added a value once, but not the one that was there before it.
        FixedCase{"AnUndoWeighsEachExecutionByWhatItDidThen", one_number_there_already(),
                  {apply(1), read(), apply(0), read(), apply(1), undo(2), undo(0), redo(0), undo(1), undo(0)},
                  kOne, "departmentNumber", {"N1", "NX", "n3"}}),
                       ::testing::Values(Backend::Model, Backend::Slapd)),
    [](const ::testing::TestParamInfo<RunSearchFixed::ParamType>& param) {
      return std::string(std::get<0>(param.param).name) +
             (std::get<1>(param.param) == Backend::Model ? "OnTheModel" : "OnSlapd");
    });

// ---------------------------------------------------------------------------------------------
// The search.

void search_on(const search::Stage& stage, const char* count_variable, std::size_t default_count) {
  const std::size_t sequences = from_environment(count_variable, default_count);
  const std::uint64_t seed = search_seed();
  std::printf("search seed %llu: %zu sequences (VEXA_SEARCH_SEED=%llu replays them)\n",
              static_cast<unsigned long long>(seed), sequences, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 seeds(seed);
  std::set<std::string> kill_points;
  std::size_t killed_sequences = 0;
  const auto started = std::chrono::steady_clock::now();
  // One sequence alone, by the seed that its failure printed.
  const std::size_t one = from_environment("VEXA_SEARCH_SEQUENCE_SEED", 0);
  for (std::size_t i = 0; i < (one != 0 ? 1 : sequences); ++i) {
    const std::uint64_t sequence_seed = one != 0 ? one : seeds();
    // Every third sequence has no other administrators, and ends with the round trip of check 5.
    const bool third_parties = one != 0 ? from_environment("VEXA_SEARCH_THIRD_PARTIES", 1) != 0 : i % 3 != 0;
    const search::Played played = search::play_random(stage, sequence_seed, 4 + sequence_seed % 9, third_parties);
    kill_points.insert(played.kill_points.begin(), played.kill_points.end());
    if (!played.kill_points.empty()) ++killed_sequences;
    if (played.broken) {
      const search::Played shortest = search::shrink(stage, played, !third_parties);
      ADD_FAILURE() << "sequence " << i << " (seed " << sequence_seed << (third_parties ? "" : ", without others")
                    << ") broke a check: " << *played.broken
                    << "\n\nthe shortest sequence found:\n"
                    << search::describe(shortest.sequence) << "which fails with: " << shortest.broken.value_or("?");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu sequences in %.1f s, %zu of them with a program killed; %zu kill points reached:\n",
              one != 0 ? std::size_t{1} : sequences, seconds, killed_sequences, kill_points.size());
  for (const std::string& point : kill_points) std::printf("  %s\n", point.c_str());
}

TEST(RunSearch, RandomisedAgainstTheModel) { search_on({Backend::Model, nullptr}, "VEXA_SEARCH_SEQUENCES", 80); }

TEST(RunSearch, RandomisedAgainstSlapd) {
  search_on({Backend::Slapd, &audited_slapd()}, "VEXA_SEARCH_SLAPD_SEQUENCES", 8);
}

}  // namespace
}  // namespace vexa::test
