// The program's system calls, counted by number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace portsim {

// System calls by number: each number that the kernel may know (x86-64's run to about 470) in a
// count of its own, all others in one count between them, however many a program makes up.
class SyscallCounts {
public:
    static constexpr long numbers = 1024;

    void add(long number) { ++counts_[index(number)]; }
    // For a number from `numbers` on, or below 0: the count of all such calls.
    std::uint64_t operator[](long number) const { return counts_[index(number)]; }
    std::uint64_t total() const;

private:
    static std::size_t index(long number)
    {
        return static_cast<std::size_t>(number >= 0 && number < numbers ? number : numbers);
    }

    std::array<std::uint64_t, numbers + 1> counts_{};
};

}  // namespace portsim
