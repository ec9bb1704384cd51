#pragma once
// A directory provider with a fixed connection record and no users: reads return nothing, every
// modify is applied, and a close runs the given callback (to count closes, for example).

#include <functional>
#include <utility>

#include "core/ad/directory_provider.hpp"

namespace vexa::test {

class EmptyProvider final : public core::ad::DirectoryProvider {
 public:
  explicit EmptyProvider(core::ad::Connection connection, std::function<void()> on_close = {})
      : connection_(std::move(connection)), on_close_(std::move(on_close)) {}
  const core::ad::Connection& connection() const override { return connection_; }
  core::Result<std::vector<core::model::SnapshotUser>> read_users(std::span<const std::string>) override {
    return std::vector<core::model::SnapshotUser>{};
  }
  core::Result<std::vector<std::string>> read_values(std::string_view, std::string_view) override {
    return std::vector<std::string>{};
  }
  core::ad::ModifyOutcome modify(std::string_view, std::string_view, std::optional<std::string_view>,
                                 std::optional<std::string_view>, const core::ad::SentCallback& sent) override {
    if (sent) sent();
    return core::ad::ModifyOutcome::applied();
  }
  void close() override {
    if (on_close_) on_close_();
  }

 private:
  core::ad::Connection connection_;
  std::function<void()> on_close_;
};

}  // namespace vexa::test
