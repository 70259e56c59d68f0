// The seccomp filter that the program runs under. Every system call stops once, at entry, for
// portsim to count or answer; what would take the program out of portsim's sight is refused
// outright, without a stop.
#pragma once

#include <linux/filter.h>

namespace portsim {

// The program, assembled when portsim is built: the walled child installs it without allocating.
sock_fprog system_call_filter();

}  // namespace portsim
