#include "instruction_cache.hpp"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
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

// The instruction read as the CPU fetched it: up to the page's end first, and into the next page
// only when the decoder needs more. Whatever lies past the instruction is none of ours to read,
// and a read is not always without effect: it may fault in a page of a file.
Decoding fetch_port_instruction(pid_t tid, std::uint64_t address)
{
    static const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint8_t code[max_instruction_length];
    const std::size_t to_page_end = std::min<std::uint64_t>(page_size - address % page_size, sizeof code);
    std::size_t length = read_code(tid, address, {code, to_page_end});
    Decoding decoding = decode_port_instruction({code, length});
    if (decoding.wants_more && length == to_page_end && length < sizeof code) {
        length += read_code(tid, address + length, std::span(code).subspan(length));
        decoding = decode_port_instruction({code, length});
    }
    return decoding;
}

// Whether the mapping that holds `address` may be written, from /proc/TID/maps.
bool writable(pid_t tid, std::uint64_t address)
{
    std::ifstream maps("/proc/" + std::to_string(tid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        if (address >= start && address < end)
            return line.at(space + 2) == 'w';
    }
    return true;
}

}  // namespace

std::optional<PortInstruction> InstructionCache::at(pid_t tid, std::uint64_t address)
{
    const auto key = std::make_pair(tid, address);
    if (const auto found = entries_.find(key); found != entries_.end())
        return found->second;
    auto instruction = fetch_port_instruction(tid, address).instruction;
    if (!writable(tid, address))
        entries_.emplace(key, instruction);
    return instruction;
}

bool InstructionCache::changes_code(int syscall_number)
{
    switch (syscall_number) {
    case SYS_mmap:
    case SYS_munmap:
    case SYS_mremap:
    case SYS_mprotect:
    case SYS_pkey_mprotect:
    case SYS_madvise:
    case SYS_brk:
    case SYS_shmat:
    case SYS_shmdt:
    case SYS_remap_file_pages:
    case SYS_process_vm_writev:
    case SYS_execve:
    case SYS_execveat: return true;
    default: return false;
    }
}

void InstructionCache::forget(pid_t tid)
{
    std::erase_if(entries_, [tid](const auto& entry) { return entry.first.first == tid; });
}

}  // namespace portsim
