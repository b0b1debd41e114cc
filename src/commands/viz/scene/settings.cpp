/*
 * Builds the defaults by value-initialising VizSettings, whose member initialisers hold the
 * numbers.
 */
#include "commands/viz/scene/settings.hpp"

namespace ovix::cli::viz {

VizSettings viz_default_settings() { return VizSettings{}; }

}  // namespace ovix::cli::viz
