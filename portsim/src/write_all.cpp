/*
 * Calls write(2) until the view is empty, dropping each written prefix so that a partial write
 * resumes where it stopped and EINTR retries.
 */
#include "write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace portsim {

int write_all(int fd, std::string_view& bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0)
            bytes.remove_prefix(static_cast<std::size_t>(written));
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

}  // namespace portsim
