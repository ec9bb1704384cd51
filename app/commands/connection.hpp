#pragma once
// The connection commands and the one step that changes the current connection. All
// asynchronous; none touches the database.

#include <memory>

#include "app/dispatch.hpp"
#include "core/ad/directory_provider.hpp"

namespace vexa::app::commands {

// Puts `next` (a provider or none) into the slot under the write lock, then, outside the lock,
// closes the provider it replaced and waits for the close. Readers see `next` as soon as the
// lock is released; a run that copied the old handle goes on with it.
void replace_connection(AppState& state, std::shared_ptr<core::ad::DirectoryProvider> next);

// The current provider for a command that uses the directory: NotConnected when there is none, and
// when the provider has lost its connection (with why, and that the user must sign in again).
core::Result<std::shared_ptr<core::ad::DirectoryProvider>> connected_provider(const AppState& state);

// `error` of a directory operation, unless the provider's connection has ended meanwhile: then the
// refusal that connected_provider gives, so that the cause shown is the same wherever it is met.
core::CoreError unless_lost(const core::ad::DirectoryProvider& provider, core::CoreError error);

Reply connect_demo(const CommandContext& ctx);
// Waits for a running apply, rollback or redo to end, then ends the connection that was current
// when it was called, unless a connect has replaced that one meanwhile; replies null either way.
Reply disconnect_directory(const CommandContext& ctx);
// The current Connection, or null. When the provider has lost its connection the record has one
// more member, "lost", with why ("a request timed out", "the server closed the connection");
// while it stands the reply is the record exactly as the connect replied it.
Reply connection_status(const CommandContext& ctx);

}  // namespace vexa::app::commands
