#include "shell/headless/driver_host.hpp"

#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "core/ad/directory_provider.hpp"
#include "core/model/json_message.hpp"
#include "core/model/json_wipe.hpp"
#include "core/model/secret_text.hpp"
#include "core/model/wiped_line.hpp"

#include "shell/assets/asset_response_json.hpp"
#include "shell/assets/serve_asset.hpp"

namespace vexa::shell::headless {
namespace {

std::string line_error(const std::string& id_json, std::string_view problem) {
  return fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id_json, json_text(nlohmann::json(problem)));
}

// The optional text member `name` of a test-modify request: absent or null is none.
std::optional<std::string> optional_text(const nlohmann::json& request, const char* name, bool& bad) {
  const auto it = request.find(name);
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Whether `id` holds a number that the reader took as floating point (one beyond the 64-bit range,
// or written with a fraction or an exponent): written back, it would not be the number that was
// sent (2^64 would come back as 1.8446744073709552e+19).
bool holds_inexact_number(const nlohmann::json& id) {
  std::vector<const nlohmann::json*> open{&id};
  while (!open.empty()) {
    const nlohmann::json* value = open.back();
    open.pop_back();
    if (value->is_number_float()) return true;
    if (value->is_structured()) {
      for (const nlohmann::json& inner : *value) open.push_back(&inner);
    }
  }
  return false;
}

constexpr std::string_view kInexactId = R"(the request's "id" holds a number that is no integer within 64 bits)";

std::string_view outcome_text(core::ad::ModifyOutcome::Kind kind) {
  switch (kind) {
    case core::ad::ModifyOutcome::Kind::Applied:
      return "applied";
    case core::ad::ModifyOutcome::Kind::Conflict:
      return "conflict";
    case core::ad::ModifyOutcome::Kind::Failed:
      return "failed";
  }
  return "failed";
}

}  // namespace

std::string DriverHost::test_modify(const std::string& id_json, const nlohmann::json& request) {
  if (!request.is_object()) return line_error(id_json, "\"testModify\" is not a JSON object");
  const auto dn = request.find("dn");
  const auto attribute = request.find("attribute");
  if (dn == request.end() || !dn->is_string() || attribute == request.end() || !attribute->is_string()) {
    return line_error(id_json, "\"testModify\" needs the texts \"dn\" and \"attribute\"");
  }
  bool bad = false;
  const std::optional<std::string> remove = optional_text(request, "remove", bad);
  const std::optional<std::string> add = optional_text(request, "add", bad);
  if (bad) return line_error(id_json, "\"remove\" and \"add\" are texts or null");
  const auto state = this->state<app::AppState>();
  const auto provider = state ? state->current_connection.current() : nullptr;
  if (!provider) return line_error(id_json, "no directory is connected");
  const core::ad::ModifyOutcome outcome =
      provider->modify(dn->get<std::string>(), attribute->get<std::string>(),
                       remove ? std::optional<std::string_view>(*remove) : std::nullopt,
                       add ? std::optional<std::string_view>(*add) : std::nullopt);
  const nlohmann::json value{{"outcome", outcome_text(outcome.kind())}, {"message", outcome.message()}};
  return fmt::format(R"({{"id":{},"ok":true,"value":{}}})", id_json, json_text(value));
}

void DriverHost::write_line(const std::string& line) {
  std::lock_guard lock(out_mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void DriverHost::emit(std::string_view event, std::string payload_json) {
  write_line(fmt::format(R"({{"event":{},"payload":{}}})", json_text(nlohmann::json(event)), payload_json));
}

std::expected<std::filesystem::path, std::string> DriverHost::app_data_dir() const {
  return resolve_app_data_dir();
}

void DriverHost::answer(const std::string& id_json, bool ok, const std::string& json) {
  write_line(fmt::format(R"({{"id":{},"ok":{},"{}":{}}})", id_json, ok ? "true" : "false", ok ? "value" : "error",
                         json));
  std::lock_guard lock(pending_mutex_);
  --pending_;
  idle_.notify_all();
}

void DriverHost::handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return write_line(line_error("null", "the line is blank"));
  core::model::JsonMessage message = core::model::read_json_message(line);
  // A line may carry a password (connect_directory): the texts of the parse are wiped on every
  // way out of here, as are the arguments that a call leaves behind.
  nlohmann::json& request = message.value;
  const core::model::WipeJsonTextsOnExit wipe_request(request);
  using Problem = core::model::JsonMessage::Problem;
  if (message.problem == Problem::NotJson) return write_line(line_error("null", "the line is not valid JSON"));
  if (message.problem == Problem::TooDeep || message.problem == Problem::TooManyRepeats) {
    // The id is answered with when it is a plain integer or text, so that the caller can match
    // the answer; a nested one may be the part that was cut off.
    const auto id = request.find("id");  // end() for a value that is no object
    const bool plain_id =
        id != request.end() && ((id->is_number() && !id->is_number_float()) || id->is_string());
    return write_line(line_error(plain_id ? json_text(*id) : "null", core::model::refusal_text(message.problem, "line")));
  }
  if (!request.is_object()) return write_line(line_error("null", "the line is not a JSON object"));
  const auto id = request.find("id");
  if (id == request.end()) return write_line(line_error("null", "the request has no \"id\""));
  if (holds_inexact_number(*id)) return write_line(line_error("null", kInexactId));
  // Within the nesting bound, so the writer's recursion is bounded too.
  const std::string id_json = json_text(*id);

  // An asset request is answered at once, through the same serving code as the window's scheme.
  if (const auto asset = request.find("asset"); asset != request.end()) {
    if (!asset->is_string()) return write_line(line_error(id_json, "\"asset\" is not a text"));
    const auto response = assets::asset_response_json(assets::serve_asset(asset->get<std::string>()));
    return write_line(fmt::format(R"({{"id":{},"ok":true,"value":{}}})", id_json, response.dump()));
  }

  // Test tooling only, never a command of the program: changes a value in the current
  // connection's directory behind the program's back, as another administrator would.
  if (const auto modify = request.find("testModify"); modify != request.end()) {
    return write_line(test_modify(id_json, *modify));
  }

  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    return write_line(line_error(id_json, "the request has no \"cmd\" text"));
  }
  nlohmann::json args = nlohmann::json::object();
  if (const auto a = request.find("args"); a != request.end() && !a->is_null()) {
    if (!a->is_object()) return write_line(line_error(id_json, "\"args\" is not a JSON object"));
    args = std::move(*a);
  }

  {
    std::lock_guard lock(pending_mutex_);
    ++pending_;
  }
  CommandCall call{cmd->get<std::string>(), std::move(args), false,
                   Responder([this, id_json](bool ok, std::string json) { answer(id_json, ok, json); }),
                   repeated_argument_keys(message.repeated_keys, "args")};
  const core::model::WipeJsonTextsOnExit wipe_args(call.args);
  if (!hooks_.dispatch(*this, call)) call.responder.reject(command_not_found(call.name));
}

int DriverHost::run(int in) {
  if (auto ready = hooks_.setup(*this); !ready) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ready.error().c_str());
    return 1;
  }
  core::model::WipedLineReader reader(in);
  std::string line;
  for (;;) {
    const auto read = reader.next(line);
    if (read == core::model::WipedLineReader::Read::End) break;
    if (read == core::model::WipedLineReader::Read::TooLong) {
      write_line(line_error("null", fmt::format("the line is longer than {} bytes", core::model::kMaxLineBytes)));
      continue;
    }
    handle_line(line);
    core::model::wipe_string(line);
    core::model::wipe_stack_below();
  }

  std::unique_lock lock(pending_mutex_);
  idle_.wait(lock, [this] { return pending_ == 0; });
  lock.unlock();
  runtime_.join_all();
  return 0;
}

}  // namespace vexa::shell::headless
