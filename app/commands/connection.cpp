#include "app/commands/connection.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/ad/mock/mock_directory.hpp"
#include "core/model/json_text.hpp"
#include "app/reply.hpp"

namespace vexa::app::commands {

void replace_connection(AppState& state, std::shared_ptr<core::ad::DirectoryProvider> next) {
  std::shared_ptr<core::ad::DirectoryProvider> previous = state.current_connection.exchange(std::move(next));
  if (previous) previous->close();
}

namespace {

// The refusal of a directory command on a provider whose connection has ended, or none.
std::optional<core::CoreError> lost_error(const core::ad::DirectoryProvider& provider) {
  const std::optional<std::string> lost = core::ad::lost_connection_text(provider);
  if (!lost) return std::nullopt;
  return core::CoreError::not_connected(fmt::format("{}. Sign in again.", *lost));
}

}  // namespace

core::Result<std::shared_ptr<core::ad::DirectoryProvider>> connected_provider(const AppState& state) {
  std::shared_ptr<core::ad::DirectoryProvider> provider = state.current_connection.current();
  if (!provider) return std::unexpected(core::CoreError::not_connected());
  if (std::optional<core::CoreError> refused = lost_error(*provider)) return std::unexpected(std::move(*refused));
  return provider;
}

core::CoreError unless_lost(const core::ad::DirectoryProvider& provider, core::CoreError error) {
  return lost_error(provider).value_or(std::move(error));
}

Reply connect_demo(const CommandContext& ctx) {
  std::shared_ptr<core::ad::mock::MockDirectory> demo = core::ad::mock::generate_demo_directory();
  const core::ad::Connection connection = demo->connection();
  replace_connection(ctx.state, std::move(demo));
  return to_reply(core::model::dump_json(to_json(connection)));
}

Reply disconnect_directory(const CommandContext& ctx) {
  // The connection to end is the one current when the disconnect was asked for. A connect while
  // this waits for a running operation has replaced and closed that one already, and the newer
  // connection is not this disconnect's to end. The read lock is let go before the wait.
  const std::shared_ptr<core::ad::DirectoryProvider> asked = ctx.state.current_connection.current();
  const OperationPermit permit = OperationPermit::take(ctx.state);
  std::shared_ptr<core::ad::DirectoryProvider> previous = ctx.state.current_connection.exchange_if(asked, nullptr);
  if (previous) previous->close();
  return std::string(kNullReply);
}

Reply connection_status(const CommandContext& ctx) {
  const std::optional<nlohmann::ordered_json> status = ctx.state.current_connection.with_current(
      [](const core::ad::DirectoryProvider* provider) -> std::optional<nlohmann::ordered_json> {
        if (provider == nullptr) return std::nullopt;
        nlohmann::ordered_json record = to_json(provider->connection());
        if (auto lost = provider->lost()) record["lost"] = std::move(*lost);
        return record;
      });
  if (!status) return std::string(kNullReply);
  return to_reply(core::model::dump_json(*status));
}

}  // namespace vexa::app::commands
