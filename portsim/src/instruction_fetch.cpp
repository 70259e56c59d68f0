/*
 * Reads the bytes at a trapped task's instruction pointer with process_vm_readv and decodes them
 * as a port instruction. The reader turns an unmapped address into a short read, a vanished task
 * into TaskGone, and any other failure into a thrown errno error. The bytes are read up to the
 * page end first, and the next page is read only when the decoder asks for more.
 */
#include "instruction_fetch.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ptrace_request.hpp"
#include "system_call_error.hpp"

namespace portsim {

namespace {

// As much of `into` as is mapped at `address`: a read that meets an unmapped page gives what lies before it.
std::size_t read_code(pid_t tid, std::uint64_t address, std::span<std::uint8_t> into)
{
    iovec local{into.data(), into.size()};
    iovec remote{reinterpret_cast<void*>(address), into.size()};  // NOLINT(performance-no-int-to-ptr)
    const ssize_t got = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (got >= 0)
        return static_cast<std::size_t>(got);
    if (errno == ESRCH)
        throw TaskGone{};
    if (errno == EFAULT)
        return 0;
    throw_errno("process_vm_readv(" + std::to_string(tid) + ", " + std::to_string(address) + ", " +
                std::to_string(into.size()) + ")");
}

}  // namespace

Decoding fetch_port_instruction(pid_t tid, std::uint64_t address, CodeMode mode)
{
    static const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint8_t code[max_instruction_length];
    // With 4096-byte pages and address 0x1FFA, 6 bytes remain to the page end, so at most 6 are
    // read first.
    const std::size_t to_page_end = std::min<std::uint64_t>(page_size - address % page_size, sizeof code);
    std::size_t length = read_code(tid, address, {code, to_page_end});
    Decoding decoding = decode_port_instruction({code, length}, mode);
    // A first read shorter than to_page_end stopped at unmapped memory, so a second read would
    // find nothing more.
    if (decoding.wants_more && length == to_page_end && length < sizeof code) {
        const std::uint64_t next_page = mode == CodeMode::bits32 ? (address + length) & 0xFFFFFFFFu : address + length;
        length += read_code(tid, next_page, std::span(code).subspan(length));
        decoding = decode_port_instruction({code, length}, mode);
    }
    return decoding;
}

}  // namespace portsim
