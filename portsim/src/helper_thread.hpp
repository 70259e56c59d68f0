// What every helper thread of a run does first.
#pragma once

#include <csignal>

namespace portsim {

// Signals for the process, SIGTERM to the CLI say, are for the thread that runs the program.
inline void block_process_signals()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace portsim
