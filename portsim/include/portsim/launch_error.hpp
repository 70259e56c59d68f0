// A program that could not be started under portsim.
#pragma once

#include <string>
#include <system_error>

namespace portsim {

class LaunchError : public std::system_error {
public:
    // `program_at_fault`: the program is missing or cannot be executed, as opposed to a failure
    // of portsim's own set-up (its walls among them).
    LaunchError(int error, const std::string& what, bool program_at_fault)
        : std::system_error(error, std::generic_category(), what), program_at_fault_(program_at_fault)
    {
    }

    bool program_at_fault() const { return program_at_fault_; }

private:
    bool program_at_fault_;
};

}  // namespace portsim
