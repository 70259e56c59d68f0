// A script of values that a register reads one after another: a list, or a file read as it is used,
// so that a script may be longer than a command line can hold or have no end at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace portsim {

// A number as options and script files write it: decimal, or hexadecimal after 0x.
std::optional<unsigned long long> parse_number(std::string_view text);

// A script file that cannot be used from some line on, e.g. "status.txt:3: 'x12' is not a number from 0 to 255".
struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The values of a script written out in `text`, by the grammar of a script file: throws ScriptError
// at the first word that is no value, naming `name` (an option, say) and the word.
std::vector<std::uint8_t> parse_values(std::string_view text, const std::string& name);

class ValueScript {
public:
    // The values themselves, or a file of them: numbers from 0 to 255, separated by commas and
    // white space (a run of them is one separator), and '#' starts a comment to the end of the line.
    using Source = std::variant<std::vector<std::uint8_t>, std::filesystem::path>;

    // A file is opened here, so that a missing one is reported before anything runs: throws
    // std::system_error naming it.
    explicit ValueScript(const Source& source);

    // The next value. At the first read after the last value there is none, once: the caller ends the
    // run there. Every read after that gives the last value again, or 0 if the script had none.
    // Throws ScriptError at a malformed value or a failed read.
    std::optional<std::uint8_t> next();

private:
    friend std::vector<std::uint8_t> parse_values(std::string_view text, const std::string& name);
    ValueScript(std::FILE* text, std::string name);
    std::optional<std::uint8_t> next_from_file();
    int read_char();
    [[noreturn]] void fail(const std::string& what) const;

    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::vector<std::uint8_t> values_;
    std::size_t next_index_ = 0;
    std::unique_ptr<std::FILE, CloseFile> file_;
    std::string file_name_;
    bool names_lines_ = true;  // a file's errors name the line; a text's only its name
    unsigned line_ = 1;
    bool ended_ = false;
    std::uint8_t last_ = 0;
};

}  // namespace portsim
