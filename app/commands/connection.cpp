#include "app/commands/connection.hpp"

#include "core/ad/mock/mock_directory.hpp"
#include "core/model/json_text.hpp"
#include "app/reply.hpp"

namespace vexa::app::commands {

void replace_connection(AppState& state, std::shared_ptr<core::ad::DirectoryProvider> next) {
  std::shared_ptr<core::ad::DirectoryProvider> previous = state.current_connection.exchange(std::move(next));
  if (previous) previous->close();
}

Reply connect_demo(const CommandContext& ctx) {
  std::shared_ptr<core::ad::mock::MockDirectory> demo = core::ad::mock::generate_demo_directory();
  const core::ad::Connection connection = demo->connection();
  replace_connection(ctx.state, std::move(demo));
  return to_reply(core::model::dump_json(to_json(connection)));
}

Reply disconnect_directory(const CommandContext& ctx) {
  const OperationPermit permit = OperationPermit::take(ctx.state);
  replace_connection(ctx.state, nullptr);
  return std::string(kNullReply);
}

Reply connection_status(const CommandContext& ctx) {
  const std::optional<core::ad::Connection> connection = ctx.state.current_connection.with_current(
      [](const core::ad::DirectoryProvider* provider) -> std::optional<core::ad::Connection> {
        if (provider == nullptr) return std::nullopt;
        return provider->connection();
      });
  if (!connection) return std::string(kNullReply);
  return to_reply(core::model::dump_json(to_json(*connection)));
}

}  // namespace vexa::app::commands
