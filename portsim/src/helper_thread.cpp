/*
 * Blocks every blockable signal in the calling thread only, so process signals reach other
 * threads.
 */
#include "helper_thread.hpp"

#include <csignal>

namespace portsim {

void block_signals_in_helper_thread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace portsim
