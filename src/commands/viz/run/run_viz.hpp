#pragma once
// The body of `viz`: one device session, the hand or glove path (side, model, subscriptions,
// stream rates), the viewer and scene, the start-up report, and the streaming phase until
// Ctrl+C or a failure.
#include <asio/awaitable.hpp>
#include <functional>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli::viz {

asio::awaitable<CommandResult> run_viz(RunContext& context, const VizArgs& args);

struct ViewerOptions;
/// Lets the test build of the program change each run's viewer options (a browser "opened" by a
/// function of its own). The program that users build sets none.
using ViewerOptionsHook = std::function<void(ViewerOptions&)>;
void set_viewer_options_hook(ViewerOptionsHook hook);

}  // namespace ovix::cli::viz
