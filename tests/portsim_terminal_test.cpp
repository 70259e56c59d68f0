// portsim at a terminal, as a person at a shell meets it: tmux plays the terminal and the keys;
// what the shell shows is read back from the pane. Skipped where tmux is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support.hpp"

namespace {

// A shell in a tmux server of its own, its prompt "$ ", with portsim, pinwatch and hostile on its PATH.
std::string directory_of(const char* program) { return std::filesystem::path(program).parent_path().string(); }

class Terminal {
public:
    explicit Terminal(const std::string& path = directory_of(PORTSIM_PATH) + ":" + directory_of(PINWATCH_PATH) + ":" +
                                                directory_of(HOSTILE_PATH) + ":/usr/bin:/bin")
        : server_("portsim-test-" + std::to_string(::getpid()) + "-" + std::to_string(++servers))
    {
        tmux({"new-session", "-d", "-x", "200", "-y", "20",
              "env -i TERM=xterm PATH=" + path + " PS1='$ ' /bin/bash --norc --noprofile"});
        await("$ ");
    }
    ~Terminal() { tmux({"kill-server"}); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void keys(const std::string& keys) { tmux({"send-keys", keys}); }
    // Types a command at the prompt and, once the shell shows it, presses Enter: what the screen
    // shows next is the command's doing.
    void line(const std::string& text)
    {
        tmux({"send-keys", "-l", text});
        await("$ " + text);
        tmux({"send-keys", "Enter"});
    }

    // The pane's lines, wrapped ones joined, without the empty ones below the last.
    std::string screen()
    {
        std::string text = tmux({"capture-pane", "-p", "-J"}).out;
        while (text.ends_with("\n\n"))
            text.pop_back();
        return text;
    }

    // Waits until the screen ends with `tail`; gives up after a generous while, so that a test
    // that fails shows what the screen held.
    std::string await(const std::string& tail)
    {
        std::string shown;
        for (int tries = 0; tries < 400 && !(shown = screen()).ends_with(tail + "\n"); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return shown;
    }

    // The process that the shell runs in the pane, and its children.
    pid_t shell() { return std::stoi(tmux({"display-message", "-p", "#{pane_pid}"}).out); }

private:
    testing_support::Outcome tmux(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"tmux", "-L", server_});
        return testing_support::run_command(arguments);
    }

    static inline int servers = 0;
    std::string server_;
};

// The children of a process, as the kernel lists them; 0 where there is none.
pid_t first_child(pid_t parent)
{
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

std::string command_of(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The state letter in /proc/PID/stat: 'T' stopped, 't' stopped under ptrace.
char state_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?' : text[end_of_name + 2];
}

class Terminals : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (testing_support::run_command({"sh", "-c", "command -v tmux"}).status != 0)
            GTEST_SKIP() << "tmux is missing (tests/install-packages.sh installs it)";
    }

    // Types the command, which runs pinwatch under portsim, and waits until pinwatch runs.
    void start(const std::string& command)
    {
        terminal_.line(command);
        const pid_t shell = terminal_.shell();
        for (int tries = 0; tries < 400 && command_of(program_) != "pinwatch"; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            portsim_ = first_child(shell);
            program_ = portsim_ ? first_child(portsim_) : 0;
        }
        ASSERT_EQ(command_of(program_), "pinwatch") << terminal_.screen();
    }

    Terminal terminal_;
    pid_t portsim_ = 0;
    pid_t program_ = 0;
};

// Ctrl-C reaches the program through portsim: pinwatch ends by it, as without portsim, and the
// shell has its terminal back. portsim ends with the program's status, not by the signal: bash
// then starts no new line.
TEST_F(Terminals, CtrlCEndsPinwatchUnderPortsim)
{
    const std::string watch = "portsim --timeout 0 --log /dev/null -- pinwatch";
    ASSERT_NO_FATAL_FAILURE(start(watch));
    terminal_.keys("C-c");
    terminal_.await("$ ");
    terminal_.line("echo status $?");
    const std::string screen = terminal_.await("$ ");
    EXPECT_EQ(screen, "$ " + watch + "\n^C$ echo status $?\nstatus 130\n$ \n");
}

// The program's stdin is the terminal, but not its controlling terminal: what it types into it
// with TIOCSTI never reaches the shell. Without portsim the shell runs what it typed: in a shell
// whose PATH holds only the fixtures, where no pinpoke is found.
TEST_F(Terminals, ProgramCannotTypeIntoTheShell)
{
    const std::string attack = "portsim --log /dev/null -- hostile tiocsti 7";
    terminal_.line(attack);
    EXPECT_EQ(terminal_.await("$ "), "$ " + attack + "\ntiocsti: /dev/tty ENXIO, TIOCSTI EPERM\n$ \n");

    Terminal without_portsim(directory_of(HOSTILE_PATH));
    without_portsim.line("hostile tiocsti 7");
    EXPECT_EQ(without_portsim.await("bash: pinpoke: command not found\n$ "),
              "$ hostile tiocsti 7\npinpoke 11111111\ntiocsti: /dev/tty ok, TIOCSTI ok\n$ pinpoke 11111111\n"
              "bash: pinpoke: command not found\n$ \n");
}

// The program may turn the terminal's echo off, as a password prompt does, and end without turning
// it on again: portsim puts the terminal's modes back as they were, and the shell's lines show.
TEST_F(Terminals, ModesThatTheProgramLeftChangedAreRestored)
{
    const std::string silence = "portsim --log /dev/null -- stty -echo";
    terminal_.line(silence);
    terminal_.await("$ ");
    const std::string look = "stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo";
    terminal_.line(look);
    EXPECT_EQ(terminal_.await("$ "), "$ " + silence + "\n$ " + look + "\necho\n$ \n");
}

// Ctrl-Z stops the program and then portsim, and the shell gets the terminal back; `fg`, or `bg`
// and then `fg`, continues both: the log grows again, and the program still ends on Ctrl-C.
TEST_F(Terminals, CtrlZStopsProgramAndPortsimAndFgOrBgContinuesThem)
{
    for (const bool background_first : {false, true}) {
        SCOPED_TRACE(background_first ? "bg" : "fg");
        testing_support::TempDir dir;
        const std::string log = dir.path("events.log");
        const std::string watch = "portsim --timeout 0 --log " + log + " -- pinwatch";
        terminal_.line("clear");
        terminal_.await("$ ");
        ASSERT_NO_FATAL_FAILURE(start(watch));

        terminal_.keys("C-z");
        std::string screen = terminal_.await("$ ");
        const std::string stopped = "$ " + watch + "\n^Z\n[1]+  Stopped                 ";
        EXPECT_EQ(screen, stopped + watch + "\n$ \n");
        EXPECT_EQ(state_of(portsim_), 'T');
        EXPECT_EQ(state_of(program_), 't');
        const auto logged_when_stopped = std::filesystem::file_size(log);

        const std::string in_background = "$ bg\n[1]+ " + watch + " &\n";
        const std::string continued = (background_first ? in_background : "") + "$ fg\n" + watch;
        if (background_first) {
            terminal_.line("bg");
            terminal_.await(in_background + "$ ");
        }
        terminal_.line("fg");
        terminal_.await(continued);
        for (int tries = 0; tries < 400 && std::filesystem::file_size(log) == logged_when_stopped; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_GT(std::filesystem::file_size(log), logged_when_stopped);
        terminal_.keys("C-c");
        terminal_.await("$ ");
        terminal_.line("echo status $?");
        screen = terminal_.await("$ ");
        EXPECT_TRUE(screen.ends_with(continued + "\n^C$ echo status $?\nstatus 130\n$ \n")) << screen;
    }
}

}  // namespace
