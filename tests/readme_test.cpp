// The README's examples, run as written: each ```console block is a terminal session, its `$ `
// lines the commands, the other lines what the terminal shows. A block that needs a person at the
// terminal is marked ```console interactive and is listed, not run; any other block is an error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support.hpp"

namespace {

struct Session {
    int line;  // of the opening fence
    bool interactive;
    std::string script;    // the commands, one a line
    std::string expected;  // what they print, stdout and stderr as a terminal interleaves them
};

std::vector<Session> console_sessions(const std::string& path)
{
    std::ifstream readme(path);
    std::vector<Session> sessions;
    Session* session = nullptr;
    bool continued = false;  // the last command line ended in a backslash
    int number = 0;
    for (std::string line; std::getline(readme, line);) {
        ++number;
        if (!session) {
            if (line == "```console" || line == "```console interactive")
                session = &sessions.emplace_back(Session{number, line.ends_with("interactive"), "", ""});
            else if (line.starts_with("```console"))
                ADD_FAILURE() << path << ":" << number << ": a console block is ```console or ```console interactive";
        } else if (line == "```") {
            session = nullptr;
        } else if (line.starts_with("$ ") || (continued && line.starts_with("> "))) {
            // A command's continuation lines follow bash's own "> " prompt.
            session->script += line.substr(2) + "\n";
            continued = line.ends_with("\\");
        } else if (session->script.empty()) {
            ADD_FAILURE() << path << ":" << number << ": a console block starts with a `$ ` command";
        } else {
            session->expected += line + "\n";
        }
    }
    return sessions;
}

// The examples name the programs as build/default/... after the README's first command, and the
// example devices as examples/...: a folder whose build/default is this build tree, and whose
// examples are the source's, plays the checkout.
void expect_console_examples_print_what_they_show(const std::string& readme)
{
    testing_support::TempDir checkout;
    std::filesystem::create_directory(checkout.path("build"));
    std::filesystem::create_directory_symlink(BUILD_TREE, checkout.path("build/default"));
    std::filesystem::create_directory_symlink(EXAMPLES_DIR, checkout.path("examples"));
    // A per-user temporary place of its own, for the examples that keep a file there.
    setenv("XDG_RUNTIME_DIR", checkout.path("build").c_str(), 1);

    int run = 0;
    for (const auto& session : console_sessions(readme)) {
        if (session.interactive) {
            std::cout << readme << ":" << session.line << ": interactive, not run\n";
            continue;
        }
        SCOPED_TRACE(readme + ":" + std::to_string(session.line));
        const auto outcome =
            testing_support::run_command({"bash", "-c", "cd \"$0\" || exit\n" + session.script, checkout.path("")},
                                         testing_support::Streams::shared);
        EXPECT_EQ(outcome.out, session.expected);
        ++run;
    }
    EXPECT_GT(run, 0) << "no ```console block found in " << readme;
}

TEST(Readme, ConsoleExamplesPrintWhatTheyShow) { expect_console_examples_print_what_they_show(README_PATH); }

TEST(Readme, ExampleDevicesDoWhatTheirReadmeShows)
{
    expect_console_examples_print_what_they_show(EXAMPLES_DIR "/README.md");
}

}  // namespace
