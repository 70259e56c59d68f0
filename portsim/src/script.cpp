#include "portsim/script.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "system_call_error.hpp"

namespace portsim {

namespace {

// Longer than any number from 0 to 255 may sensibly be written; a longer word is shown cut off.
constexpr std::size_t longest_shown_word = 24;

bool is_separator(int c) { return c == ',' || std::isspace(c); }

}  // namespace

std::optional<unsigned long long> parse_number(std::string_view text)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::uint8_t> parse_values(std::string_view text, const std::string& name)
{
    std::vector<std::uint8_t> values;
    if (text.empty())
        return values;
    std::string buffer(text);
    std::FILE* file = ::fmemopen(buffer.data(), buffer.size(), "r");
    if (!file)
        throw_errno("fmemopen(" + name + ")");
    ValueScript script(file, name);
    while (const auto value = script.next())
        values.push_back(*value);
    return values;
}

ValueScript::ValueScript(std::FILE* text, std::string name)
    : file_(text), file_name_(std::move(name)), names_lines_(false)
{
}

ValueScript::ValueScript(const Source& source)
{
    if (const auto* values = std::get_if<std::vector<std::uint8_t>>(&source)) {
        values_ = *values;
        return;
    }
    const auto& path = std::get<std::filesystem::path>(source);
    file_name_ = path.string();
    file_.reset(std::fopen(path.c_str(), "re"));
    if (!file_)
        throw_errno("open(\"" + file_name_ + "\")");
    // A directory opens, and would fail only at the first read, once the program runs.
    struct stat status {};
    if (::fstat(fileno(file_.get()), &status) == 0 && S_ISDIR(status.st_mode))
        throw_errno("open(\"" + file_name_ + "\")", EISDIR);
}

std::optional<std::uint8_t> ValueScript::next()
{
    if (ended_)
        return last_;
    std::optional<std::uint8_t> value;
    if (file_)
        value = next_from_file();
    else if (next_index_ < values_.size())
        value = values_[next_index_++];
    if (value)
        last_ = *value;
    else
        ended_ = true;
    return value;
}

// Reads no further than the end of the value, so that a pipe is read only as far as it is used.
std::optional<std::uint8_t> ValueScript::next_from_file()
{
    int c = 0;
    bool in_comment = false;
    while ((c = read_char()) != EOF) {
        if (c == '\n') {
            ++line_;
            in_comment = false;
        } else if (c == '#') {
            in_comment = true;
        } else if (!in_comment && !is_separator(c)) {
            break;
        }
    }
    if (c == EOF)
        return std::nullopt;

    std::string word;
    bool cut_off = false;
    for (; c != EOF && c != '#' && !is_separator(c); c = read_char()) {
        if (word.size() < longest_shown_word)
            word += static_cast<char>(c);
        else
            cut_off = true;
    }
    // The line feed or comment that ended the word is counted at the next value.
    if (c != EOF)
        std::ungetc(c, file_.get());

    const auto value = cut_off ? std::nullopt : parse_number(word);
    if (!value || *value > 255)
        fail("'" + word + (cut_off ? "..." : "") + "' is not a number from 0 to 255");
    return static_cast<std::uint8_t>(*value);
}

int ValueScript::read_char()
{
    const int c = std::getc(file_.get());
    if (c == EOF && std::ferror(file_.get()))
        fail(std::strerror(errno));
    return c;
}

void ValueScript::fail(const std::string& what) const
{
    throw ScriptError(file_name_ + (names_lines_ ? ":" + std::to_string(line_) : "") + ": " + what);
}

}  // namespace portsim
