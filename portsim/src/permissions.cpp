#include "permissions.hpp"

#include <cerrno>

namespace portsim {

// A kernel without I/O-port permission support has neither call: ENOSYS comes before
// any check. Any other refusal is a missing privilege: the arguments are checked first,
// and only a request that adds access is refused, as the kernel lets anyone give it up.

long PortPermissions::ioperm(unsigned long first, unsigned long count, int turn_on)
{
    if (refusal_ == ENOSYS)
        return -ENOSYS;
    if (first + count <= first || first + count > port_count)
        return -EINVAL;
    if (turn_on && refusal_)
        return -refusal_;
    for (unsigned long port = first; port < first + count; ++port)
        ports_[port] = turn_on != 0;
    return 0;
}

long PortPermissions::iopl(unsigned level)
{
    if (refusal_ == ENOSYS)
        return -ENOSYS;
    if (level > 3)
        return -EINVAL;
    if (level > level_ && refusal_)
        return -refusal_;
    level_ = level;
    return 0;
}

bool PortPermissions::permits(std::uint16_t first, unsigned width) const
{
    // Past 0xFFFF the I/O bitmap ends in set bits: a fault even at I/O privilege level 3,
    // which the kernel grants through the bitmap too.
    if (first + width > port_count)
        return false;
    if (level_ == 3)
        return true;
    for (unsigned offset = 0; offset < width; ++offset)
        if (!ports_[first + offset])
            return false;
    return true;
}

}  // namespace portsim
