// The time in a VCD file and in a device's lines.
#pragma once

namespace portsim {

// Microseconds since the program started, or one tick per port access, which is the same from
// run to run.
enum class VcdClock { microseconds, accesses };

}  // namespace portsim
