#pragma once
// The body of `viz`: one device session, the hand or glove path (side, model, subscriptions,
// stream rates), the viewer and scene, the start-up report, and the streaming phase until
// Ctrl+C or a failure.
#include <asio/awaitable.hpp>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli::viz {

asio::awaitable<CommandResult> run_viz(RunContext& context, const VizArgs& args);

}  // namespace ovix::cli::viz
