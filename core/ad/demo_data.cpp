/*
 * Generates the demo directory's users from a 64-bit linear congruential generator. Every user
 * draws its names, department table, department value, title, city, company and office in a fixed
 * order. The result is therefore the same on every call, and any change to that order or to a
 * table alters every later user. draw_row picks uniformly from a table, while weighted_pick picks
 * in proportion to each row's weight.
 */
#include "core/ad/demo_data.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "core/model/case_folding.hpp"

namespace vexa::core::ad {
namespace {

constexpr std::array<std::string_view, 24> kFirstNames{
    "Max",   "Julia", "Peter", "Anna",  "Lukas", "Sophie", "Jonas",  "Laura",     "Felix",  "Marie", "Paul",    "Lea",
    "Tim",   "Hannah", "Jan",  "Lena",  "David", "Sarah",  "Tobias", "Katharina", "Moritz", "Nina",  "Florian", "Clara",
};

constexpr std::array<std::string_view, 20> kLastNames{
    "Mustermann", "Müller", "Schmidt", "Schneider", "Fischer",  "Weber",   "Meyer",   "Wagner",  "Becker", "Schulz",
    "Hoffmann",   "Koch",   "Richter", "Klein",     "Wolf",     "Schröder", "Neumann", "Schwarz", "Braun",  "Zimmermann",
};

// The misspellings, the lower-case variant and the trailing spaces ("IT ", "Produktion ",
// "München ") are the point of the demo: they are what the user learns to group.
constexpr std::array<WeightedValue, 6> kMarketing{{
    {"Marketing", 12}, {"Marketng", 2}, {"Marketing-Abteilung", 3}, {"Marketing Abteilung", 2}, {"Mktg", 1},
    {"marketing", 1},
}};
constexpr std::array<WeightedValue, 6> kIt{{
    {"IT", 30}, {"IT-Abteilung", 3}, {"Information Technology", 4}, {"IT-Abt.", 2}, {"EDV", 2}, {"IT ", 1},
}};
constexpr std::array<WeightedValue, 5> kSales{{
    {"Vertrieb", 20}, {"Sales", 6}, {"Vertrieb Innendienst", 3}, {"Vertieb", 1}, {"Verkauf", 2},
}};
constexpr std::array<WeightedValue, 5> kHr{{
    {"Personal", 10}, {"Personalabteilung", 3}, {"HR", 4}, {"Human Resources", 3}, {"Personalwesen", 1},
}};
constexpr std::array<WeightedValue, 5> kFinance{{
    {"Finanzen", 10}, {"Buchhaltung", 6}, {"Finance", 3}, {"Finanzbuchhaltung", 2}, {"Rechnungswesen", 2},
}};
constexpr std::array<WeightedValue, 4> kProduction{{
    {"Produktion", 25}, {"Fertigung", 5}, {"Produktion ", 1}, {"Prodution", 1},
}};

// ou names the user's container in the DN; values are the department spellings drawn for the
// attribute.
struct Department {
  std::string_view ou;
  std::span<const WeightedValue> values;
};

constexpr std::array<Department, 6> kDepartments{{
    {"Marketing", kMarketing},
    {"IT", kIt},
    {"Sales", kSales},
    {"HR", kHr},
    {"Finance", kFinance},
    {"Production", kProduction},
}};

constexpr std::array<WeightedValue, 17> kTitles{{
    {"Sachbearbeiter", 20},    {"Sachbearbeiterin", 12}, {"Sachbearb.", 3},          {"Teamleiter", 8},
    {"Teamleitung", 4},        {"Team Lead", 2},         {"Abteilungsleiter", 5},    {"Abteilungsleitung", 2},
    {"Software Engineer", 6},  {"Softwareentwickler", 5}, {"Software-Entwickler", 3}, {"Werkstudent", 4},
    {"Werkstudentin", 3},      {"Praktikant", 2},        {"Geschäftsführer", 1},     {"Assistenz", 4},
    {"Assistent", 2},
}};

constexpr std::array<WeightedValue, 14> kCities{{
    {"München", 20},
    {"Muenchen", 4},
    {"Munich", 3},
    {"München ", 1},
    {"Berlin", 18},
    {"berlin", 2},
    {"Hamburg", 15},
    {"Hamburg-Altona", 2},
    {"Frankfurt am Main", 10},
    {"Frankfurt", 6},
    {"Frankfurt/Main", 3},
    {"Köln", 8},
    {"Koeln", 2},
    {"Cologne", 1},
}};

constexpr std::array<WeightedValue, 5> kCompanies{{
    {"Muster GmbH", 40}, {"Muster Gmbh", 5}, {"Muster GmbH & Co. KG", 4}, {"Muster", 3}, {"MUSTER GMBH", 2},
}};

constexpr std::array<WeightedValue, 8> kOffices{{
    {"HQ", 10}, {"Headquarters", 3}, {"Zentrale", 6}, {"Werk 1", 5}, {"Werk1", 2}, {"Werk 2", 4}, {"Home Office", 3},
    {"Homeoffice", 3},
}};

// Out of 100: a draw below this leaves the user without a department.
constexpr std::uint32_t kNoDepartmentBelow = 3;

// Uniform over the N rows: draw(N) is below N.
template <class T, std::size_t N>
const T& draw_row(DemoRandom& random, const std::array<T, N>& rows) {
  return rows[random.draw(static_cast<std::uint32_t>(N))];
}

// One user; the draws are taken in exactly this order.
model::SnapshotUser generate_user(DemoRandom& random, std::size_t n) {
  // The department row is drawn even for users who end up with no department attribute. The draw
  // is still consumed, and its OU still places the user in the DN.
  const std::string_view first = draw_row(random, kFirstNames);
  const std::string_view last = draw_row(random, kLastNames);
  const Department& department = draw_row(random, kDepartments);

  model::SnapshotUser user;
  // Values 0–2 of 100 skip the attribute, so about 3 users in 100 have no department.
  if (random.draw(100) >= kNoDepartmentBelow) {
    demo_set_attribute(user.attributes, "department", weighted_pick(random, department.values));
  }
  demo_set_attribute(user.attributes, "title", weighted_pick(random, kTitles));
  demo_set_attribute(user.attributes, "l", weighted_pick(random, kCities));
  demo_set_attribute(user.attributes, "company", weighted_pick(random, kCompanies));
  // About three users in four have an office: the output modulo 4 is not 0 (bit 33 or 34 of the state).
  if (random.step() % 4 != 0) {
    demo_set_attribute(user.attributes, "physicalDeliveryOfficeName", weighted_pick(random, kOffices));
  }

  user.account_name = fmt::format("{}.{}{}", model::unicode_lower(first), model::unicode_lower(last), n);
  // The OU comes from the drawn department row, even when the department attribute was left out.
  user.dn = fmt::format("CN={} {} ({}),OU={},OU=Users,{}", first, last, n, department.ou, kDemoBaseDn);
  user.display_name = fmt::format("{} {}", first, last);
  return user;
}

}  // namespace

// Returns bits 33–63 of the new state, so every output is below 2^31.
std::uint32_t DemoRandom::step() {
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;  // wraps modulo 2^64
  return static_cast<std::uint32_t>(state_ >> 33);
}

// `n` must be nonzero; the modulo maps the output onto 0 … n−1.
std::uint32_t DemoRandom::draw(std::uint32_t n) { return step() % n; }

// Subtracts weights until one exceeds the remainder. For kCompanies (total 54), r = 42 passes
// "Muster GmbH" (40), leaving 2, and "Muster Gmbh" (5) is returned. Any r below 40 returns "Muster
// GmbH".
std::string_view weighted_pick(DemoRandom& random, std::span<const WeightedValue> table) {
  std::uint32_t total = 0;
  for (const WeightedValue& row : table) total += row.weight;
  if (total == 0) std::abort();  // every table is built in with positive weights
  std::uint32_t r = random.step() % total;
  for (const WeightedValue& row : table) {
    if (row.weight > r) return row.value;
    r -= row.weight;
  }
  std::abort();  // unreachable: r < total
}

// Replaces any earlier values of the attribute with exactly one value.
void demo_set_attribute(std::map<std::string, std::vector<std::string>>& attributes, std::string_view name,
                        std::string_view value) {
  attributes.insert_or_assign(std::string(name), std::vector<std::string>{std::string(value)});
}

// Each call starts a fresh DemoRandom, so the sequence restarts from its initial state and user n
// is always the same.
std::vector<model::SnapshotUser> generate_demo_users() {
  DemoRandom random;
  std::vector<model::SnapshotUser> users;
  users.reserve(kDemoUserCount);
  for (std::size_t n = 0; n < kDemoUserCount; ++n) users.push_back(generate_user(random, n));
  return users;
}

}  // namespace vexa::core::ad
