// The one way portsim writes a buffer out.
#pragma once

#include <string_view>

namespace portsim {

// Writes all of `bytes`, going on after a signal and after a partial write. Returns 0 once all is
// written, else the errno of the write that failed, `bytes` being then what is left of them.
int write_all(int fd, std::string_view& bytes);

}  // namespace portsim
