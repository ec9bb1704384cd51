/*
 * Builds a large directory deterministically by cycling over the demo's generated users and
 * renumbering each copy. The department values are first laid out as one round, which the users
 * and the plan groups then share. scaled_plan_groups indexes into that round, so it needs the
 * directory this file produced. demo_like_connection gives a provider the matching connection
 * record.
 */
#include "bench/support/scaled_directory.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "core/ad/demo_data.hpp"
#include "core/model/ids.hpp"
#include "core/workflow/dn.hpp"

namespace vexa::bench {
namespace {

using core::model::GroupDraft;
using core::model::SnapshotUser;

constexpr std::string_view kDepartment = "department";

// The account name without the number the demo appends to it.
std::string account_stem(const std::string& account) {
  // Strips every trailing digit: "max.mustermann17" becomes "max.mustermann", so the copy's own
  // number can be appended.
  std::size_t end = account.size();
  while (end > 0 && account[end - 1] >= '0' && account[end - 1] <= '9') --end;
  return account.substr(0, end);
}

// The demo's departments in byte order, then numbered variants of them until `count` values.
std::vector<std::string> department_round(const std::vector<SnapshotUser>& demo, std::size_t count) {
  std::set<std::string> distinct;
  for (const SnapshotUser& user : demo) {
    if (const auto found = user.attributes.find(std::string(kDepartment)); found != user.attributes.end()) {
      distinct.insert(found->second.begin(), found->second.end());
    }
  }
  std::vector<std::string> values(distinct.begin(), distinct.end());
  // Below the demo's count, the round could not hold every demo value, and the `% base` arithmetic
  // below assumes base values.
  if (count < values.size()) std::abort();  // the caller asks for at least the demo's own values
  const std::size_t base = values.size();
  // Value v repeats demo value v mod base with the suffix v / base. With 31 demo values, v = 31
  // gives values[0] + " 1" and v = 45 gives values[14] + " 1".
  for (std::size_t v = base; v < count; ++v) values.push_back(fmt::format("{} {}", values[v % base], v / base));
  return values;
}

}  // namespace

ScaledDirectory generate_scaled_directory(std::size_t user_count, std::size_t department_values) {
  const std::vector<SnapshotUser> demo = core::ad::generate_demo_users();
  ScaledDirectory directory;
  directory.department_values = department_round(demo, department_values);

  // A separate generator is used, so the demo users drawn above keep the sequence
  // generate_demo_users gives them.
  core::ad::DemoRandom random;  // the demo's seed; a source of its own, the demo's draws are untouched
  std::size_t next_in_round = 0;
  directory.users.reserve(user_count);
  for (std::size_t n = 0; n < user_count; ++n) {
    const SnapshotUser& model = demo[n % demo.size()];
    SnapshotUser user;
    user.dn = fmt::format("CN={} ({}),{}", model.display_name, n, core::workflow::dn_parent(model.dn));
    user.display_name = model.display_name;
    user.account_name = fmt::format("{}{}", account_stem(model.account_name), n);
    user.attributes = model.attributes;
    // The draw is taken only for users whose model has a department, so users without one consume
    // no draw. Swapping the two tests would change which users are reassigned.
    if (auto department = user.attributes.find(std::string(kDepartment));
        department != user.attributes.end() && random.draw(2) == 1) {
      // The round's vector has exactly `department_values` entries, so the modulo cycles through
      // every value in order.
      department->second = {directory.department_values[next_in_round % department_values]};
      ++next_in_round;
    }
    directory.users.push_back(std::move(user));
  }
  return directory;
}

std::vector<GroupDraft> scaled_plan_groups(const ScaledDirectory& directory, std::size_t group_count,
                                           std::size_t sources_per_group) {
  std::vector<GroupDraft> groups{
      {"company", {"Muster Gmbh", "MUSTER GMBH", "Muster"}, "Muster GmbH"},
      {"l", {"Muenchen", "Munich", "München "}, "München"},
      {"l", {"berlin"}, "Berlin"},
      {"physicalDeliveryOfficeName", {"Werk1"}, "Werk 1"},
  };
  // The four fixed groups come first; any group beyond them maps departments.
  const std::size_t department_groups = group_count > groups.size() ? group_count - groups.size() : 0;
  // Each department group takes `sources_per_group` distinct values, so the round must hold that
  // many per group. At the full scale, 296 × 10 = 2,960 of 5,000 values are needed.
  if (department_groups * sources_per_group > directory.department_values.size()) std::abort();
  // Group g maps the values g, g + G, g + 2G, ... (G groups) to value g without its trailing
  // blanks (a target may not end with one: "IT " becomes "IT").
  for (std::size_t g = 0; g < department_groups; ++g) {
    std::string target = directory.department_values[g];
    while (!target.empty() && target.back() == ' ') target.pop_back();
    GroupDraft group{std::string(kDepartment), {}, std::move(target)};
    for (std::size_t k = 0; k < sources_per_group; ++k) {
      // Index g + k·G is distinct for every g < G and k, so no department value is a source of two
      // groups. With G = 296, group 0 takes values 0, 296, 592, … 2,664.
      group.source_values.push_back(directory.department_values[g + k * department_groups]);
    }
    groups.push_back(std::move(group));
  }
  // With group_count below four, only the first fixed groups are kept: 2 gives the company and the
  // München group.
  groups.resize(std::min(groups.size(), group_count));
  return groups;
}

// Each call stamps the current time and a new core::new_id(), so the directory_id is formed anew
// per call.
core::ad::Connection demo_like_connection() {
  return core::ad::Connection{
      .provider = core::ad::ProviderKind::Demo,
      .domain = std::string(core::ad::kDemoDnsDomain),
      .server = std::string(core::ad::kDemoServer),
      .base_dn = std::string(core::ad::kDemoBaseDn),
      .authenticated_as = fmt::format("{}\\{}", core::ad::kDemoNetbiosDomain, core::ad::kDemoAccount),
      .transport = std::string(core::ad::kDemoTransportLabel),
      .connected_at = core::now_rfc3339(),
      .directory_id = fmt::format("demo:{}", core::new_id()),
  };
}

}  // namespace vexa::bench
