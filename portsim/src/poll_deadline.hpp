// A poll's timeout from a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace portsim {

// The milliseconds left until `deadline`, rounded up, 0 once it has passed; -1 (for ever) without one.
inline int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace portsim
