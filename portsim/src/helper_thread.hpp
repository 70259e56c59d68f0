#pragma once

namespace portsim {

// Called first in a thread that portsim starts beside the one that runs the session: signals for the
// process, SIGTERM to the CLI say, are for that one.
void block_signals_in_helper_thread();

}  // namespace portsim
