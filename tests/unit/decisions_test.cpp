// The executor's decisions on their own: what an apply or a redo sends for the values it read,
// what an undo sends given who holds the values by the program's earlier successes, who holds them,
// and what values read after a send say of it. Each is a table of cases written from what an
// administrator sees in the directory.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/changes/decisions.hpp"

namespace vexa::core::changes {

// The modification as a failure shows it.
void PrintTo(const Modification& m, std::ostream* out) {
  *out << "remove " << (m.remove ? "'" + std::string(*m.remove) + "'" : "-") << ", add "
       << (m.add ? "'" + std::string(*m.add) + "'" : "-");
}

namespace {

using Values = std::vector<std::string>;
using Holders = std::set<std::int64_t>;
// The holder id that stands for someone outside the program; the cases below expect it on a value
// an apply found already there, and on an old value an undo gave back.
constexpr std::int64_t kOutside = Claims::kOutside;

// Every change built here is on the same user and attribute, so only the id and the two values
// tell cases apart; target_added stays false unless a case asks for it.
RunChange change_of(std::int64_t id, std::string old_value, std::string new_value, bool target_added = false) {
  RunChange c;
  c.id = id;
  c.user_dn = "CN=One,DC=corp";
  c.attribute = "departmentNumber";
  c.old_value = std::move(old_value);
  c.new_value = std::move(new_value);
  c.target_added = target_added;
  return c;
}

// Builds the expected request; it only wraps the two optional views it is given, and an empty side
// means nothing is removed or nothing is added.
Modification sends(std::optional<std::string_view> remove, std::optional<std::string_view> add) {
  return Modification{remove, add};
}

// decide_forward must find the old value with its case unchanged, and adds the new value only when
// no present value matches it ignoring case; only an actual add reports target_added_if_made.
TEST(Decisions, AnApplyOrRedoNeedsItsOldValueExactlyAndAddsTheNewOneOnlyWhenAbsentInAnyCase) {
  struct Case {
    const char* what;
    Values current;
    std::string old_value, new_value;
    std::optional<Modification> sent;  // none: a conflict
    bool target_added_if_made;
    std::optional<std::string> message;
  };
  // For example, reading {"n1", "n"} for a change to "N": "n" matches "N" ignoring case, so only
  // "n1" is removed and target_added_if_made is false.
  const Case cases[] = {
      {"the old value replaced", {"ops team"}, "ops team", "Ops Team", sends("ops team", "Ops Team"), true, {}},
      {"beside other values", {"n1", "n3"}, "n1", "N", sends("n1", "N"), true, {}},
      {"the new value there already", {"n1", "N"}, "n1", "N", sends("n1", std::nullopt), false, {}},
      {"the new value there in another case", {"n1", "n"}, "n1", "N", sends("n1", std::nullopt), false, {}},
      {"only a case variant of the old value", {"OPS TEAM"}, "ops team", "Ops Team", std::nullopt, false,
       "Expected 'ops team', current: 'OPS TEAM'. The value was changed outside this normalization run."},
      {"no value at all", {}, "ops team", "Ops Team", std::nullopt, false,
       "Expected 'ops team', current: (empty). The value was changed outside this normalization run."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunChange change = change_of(1, c.old_value, c.new_value);  // the decision points into it
    const Decision d = decide_forward(c.current, change);
    EXPECT_EQ(d.modification, c.sent);
    // With a request, only the added flag is checked; without one, the outcome must be a Conflict
    // carrying the exact message.
    if (c.sent) {
      EXPECT_EQ(d.target_added_if_made, c.target_added_if_made);
    } else {
      EXPECT_EQ(d.outcome.state, ChangeState::Conflict);
      EXPECT_EQ(d.outcome.message, c.message);
    }
  }
}

// Successes are replayed in the order given, and the expected holders below depend on that order:
// the same successes in another order can give other holders.
Claims replayed(const std::vector<Claims::Success>& successes) {
  Claims claims;
  for (const Claims::Success& s : successes) claims.replay(s);
  return claims;
}

// Successes on one object's departmentNumber, as the audit trail keeps them.
Claims::Success applied(std::int64_t change, std::string from, std::string to, bool added = true) {
  // The second field marks an undo: false here, true in undone below; the last says whether the
  // change added its new value.
  return {change, false, std::move(from), std::move(to), added};
}
Claims::Success undone(std::int64_t change, std::string from, std::string to, bool added = true) {
  return {change, true, std::move(from), std::move(to), added};
}

TEST(Decisions, WhoHoldsAValueFollowsTheProgramsSuccessesInOrder) {
  struct Holding {
    std::string value;
    Holders holders;
    // Marks a value that an undo took away, as opposed to one that no success has touched.
    bool taken_by_undo = false;
  };
  struct Case {
    const char* what;
    std::vector<Claims::Success> successes;
    std::vector<Holding> expected;
  };
  // For example, applied(1, n1→N), applied(2, N→X), undone(2): the undo hands "N" back to change 1
  // rather than to kOutside, and "X" has no holder and is marked as taken by an undo.
  const Case cases[] = {
      {"nothing done yet", {}, {{"n1", {}}}},
      {"an apply takes the old value from whoever held it and holds its new one",
       {applied(1, "n1", "N")},
       {{"n1", {}}, {"N", {1}}}},
      {"an apply that found its new value there leaves it to whoever put it there",
       {applied(1, "n1", "N", false)},
       {{"N", {kOutside}}}},
      {"a second change that finds the value there relies on the one that added it",
       {applied(1, "n1", "N"), applied(2, "n2", "N", false)},
       {{"N", {1}}, {"n1", {}}, {"n2", {}}}},
      {"the undo gives the old value back and takes its own away",
       {applied(1, "n1", "N"), undone(1, "n1", "N")},
       {{"n1", {kOutside}}, {"N", {}, true}}},
      {"a value another change took away is held by nobody, and its undo gives it back",
       {applied(1, "n1", "N"), applied(2, "N", "X")},
       {{"N", {}}, {"X", {2}}}},
      {"... given back to the change it was taken from",
       {applied(1, "n1", "N"), applied(2, "N", "X"), undone(2, "N", "X")},
       {{"N", {1}}, {"X", {}, true}}},
      {"an apply after an undo holds the value anew",
       {applied(1, "n1", "N"), undone(1, "n1", "N"), applied(1, "n1", "N")},
       {{"N", {1}}, {"n1", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Claims claims = replayed(c.successes);
    for (const Holding& h : c.expected) {
      EXPECT_EQ(claims.held(h.value), h.holders) << h.value;
      EXPECT_EQ(claims.taken_by_undo(h.value), h.taken_by_undo) << h.value;
    }
  }
  // knows is false for "n3" because no replayed success names it.
  EXPECT_FALSE(replayed({applied(1, "n1", "N")}).knows("n3")) << "a value the program never touched";
}

TEST(Decisions, AnUndoTakesAwayOnlyWhatItsChangePutThereAndGivesBackOnlyWhatIsNotBack) {
  struct Case {
    const char* what;
    std::vector<Claims::Success> successes;  // none: nothing is known of the values
    Values current;
    RunChange change;
    std::optional<Modification> sent;  // none: no request (see state)
    ChangeState state;                 // when nothing is sent
    std::optional<std::string> message;
  };
  // Two changes to "N": change 1 added "N" itself, while change 2 found "N" already there.
  const RunChange added = change_of(1, "n1", "N", true);
  const RunChange found = change_of(2, "n2", "N", false);
  // Undo cases. For example, reading {"N", "N1"} for change 1: "N1" matches the old value "n1"
  // ignoring case, so the undo stops with a RollbackConflict instead of giving the value back a
  // second time.
  const Case cases[] = {
      {"its own value replaced by the old one", {applied(1, "n1", "N")}, {"N"}, added, sends("N", "n1"), {}, {}},
      {"without a record of its successes", {}, {"N", "n3"}, added, sends("N", "n1"), {}, {}},
      {"its value gone", {applied(1, "n1", "N")}, {"n3"}, added, std::nullopt, ChangeState::RollbackConflict,
       "Expected 'N', current: 'n3'. The value was changed after this run."},
      {"the old value back by hand, in another case", {applied(1, "n1", "N")}, {"N", "N1"}, added, std::nullopt,
       ChangeState::RollbackConflict, "'n1' already exists again on this object."},
      {"the value another change took away, put back by someone else",
       {applied(1, "n1", "N"), applied(3, "N", "X")}, {"N", "X"}, added, std::nullopt, ChangeState::RollbackConflict,
       "Expected 'N', current: 'N', 'X'. The value was changed after this run."},
      {"a change that found its value there gives its old value back and leaves the value",
       {applied(1, "n1", "N"), applied(2, "n2", "N", false)}, {"N"}, found, sends(std::nullopt, "n2"), {}, {}},
      {"... also after the undo of the change that added it took the value away",
       {applied(1, "n1", "N"), applied(2, "n2", "N", false), undone(1, "n1", "N")}, {"n1"}, found,
       sends(std::nullopt, "n2"), {}, {}},
      {"the change that added a value another relies on takes it away all the same",
       {applied(1, "n1", "N"), applied(2, "n2", "N", false)}, {"N"}, added, sends("N", "n1"), {}, {}},
      {"the old value put back by another change of the program: only the new one goes",
       {applied(1, "n1", "N"), applied(4, "X", "n1")}, {"N", "n1"}, added, sends("N", std::nullopt), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Claims claims = replayed(c.successes);
    // Passing no Claims when no successes were recorded makes the undo rely only on the values
    // read, as in the second case.
    const Decision d = decide_rollback(c.current, c.change, c.successes.empty() ? nullptr : &claims);
    EXPECT_EQ(d.modification, c.sent);
    if (c.sent) {
      // A request keeps the change's own target_added flag, whatever the request does to the new
      // value.
      EXPECT_EQ(d.target_added_if_made, c.change.target_added) << "an undo keeps what its change added";
    } else {
      EXPECT_EQ(d.outcome.state, c.state);
      EXPECT_EQ(d.outcome.message, c.message);
    }
  }
}

// verdict_of compares the values read after a send with the values the send found, and with what
// it was meant to do to the change's old and new values.
TEST(Decisions, ValuesReadAfterASendTellWhetherItsModificationIsInEffect) {
  const RunChange change = change_of(1, "n1", "nx");
  // The last list holds the values as the send found them; only_value found "n1" alone.
  const Send apply{7, 1, RunAction::Apply, true, "me", {"n1", "n3"}};
  const Send only_value{8, 1, RunAction::Apply, true, "me", {"n1"}};
  struct Case {
    const char* what;
    // Either the values read, or the CoreError from reading them; the kind of error decides the
    // verdict.
    Result<Values> read;
    const Send* send;
    Verdict verdict;
  };
  // A missing object counts as NotInEffect and a directory error as Unreadable. When neither the
  // old nor the new state of the send's values is recognised, as with {"n3"}, or with the extra
  // "n9" beside a lone replaced value, the verdict is Undecided.
  const Case cases[] = {
      {"as it leaves them", Values{"n3", "nx"}, &apply, Verdict::InEffect},
      {"as it met them", Values{"n3", "n1"}, &apply, Verdict::NotInEffect},
      {"the object gone", std::unexpected(CoreError::not_found("no such object")), &apply, Verdict::NotInEffect},
      {"the directory unreachable", std::unexpected(CoreError::directory("server down")), &apply,
       Verdict::Unreadable},
      {"replaced beside someone else's edit of another value", Values{"N2", "nx"}, &apply, Verdict::InEffect},
      {"someone else changed what it is about", Values{"n3"}, &apply, Verdict::Undecided},
      {"its only value replaced, and someone else added one", Values{"nx", "n9"}, &only_value, Verdict::Undecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case points at one of the two sends declared above, and the pointer is dereferenced
    // here.
    EXPECT_EQ(verdict_of(c.read, change, *c.send), c.verdict);
  }
  // An undo's send: the new value taken away (it had added it) and the old one given back.
  const Send rollback{9, 1, RunAction::Rollback, true, "me", {"n3", "nx"}};
  // The undo's send found {"n3", "nx"}. Reading "n1" back without "nx" means the undo is in
  // effect; reading what it found means it is not.
  EXPECT_EQ(verdict_of(Values{"n1", "n3"}, change, rollback), Verdict::InEffect);
  EXPECT_EQ(verdict_of(Values{"n3", "nx"}, change, rollback), Verdict::NotInEffect);
}

}  // namespace
}  // namespace vexa::core::changes
