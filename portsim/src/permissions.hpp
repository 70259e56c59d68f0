// The port permissions of one traced process, kept as the kernel keeps them:
// an I/O bitmap set by ioperm and an I/O privilege level set by iopl.
#pragma once

#include <bitset>
#include <cstdint>

namespace portsim {

class PortPermissions {
public:
    static constexpr unsigned long port_count = 0x10000;

    // `refusal` is the errno with which requests for access are refused; 0 grants them.
    explicit PortPermissions(int refusal = 0) : refusal_(refusal) {}

    // Each returns what the system call returns: 0, or a negative errno.
    long ioperm(unsigned long first, unsigned long count, int turn_on);
    long iopl(unsigned level);

    bool permits(std::uint16_t first, unsigned width) const;

private:
    int refusal_;
    std::bitset<port_count> ports_;
    unsigned level_ = 0;
};

}  // namespace portsim
