/*
 * Runs commands for the tests and keeps small helpers they share. run_command starts a program
 * with stdin on /dev/null, collects its stdout and stderr through pipes until both close, then
 * reaps it and reports a shell-style status. TempDir makes a private directory under the system
 * temporary path and removes it with all its contents when destroyed. The rest copy a program into
 * such a directory, read a whole file, list the allowed CPUs and test once whether 32-bit code
 * runs.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

Outcome run_command(const std::vector<std::string>& command, Streams streams)
{
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipes' other ends out of the child, while dup2 onto 1 and 2 clears the
    // flag on the copies the child keeps.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // With Streams::shared, stderr goes into the stdout pipe, so out holds both in the order they
    // were written and err stays empty.
    posix_spawn_file_actions_adddup2(&actions, streams == Streams::shared ? out_pipe[1] : err_pipe[1], 2);
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or read would never see end of file and the loop below
    // would wait forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0)
        throw std::runtime_error("posix_spawnp " + command.front() + " failed");

    Outcome outcome{};
    pollfd fds[] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[] = {&outcome.out, &outcome.err};
    for (int open_pipes = 2; open_pipes > 0;) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal counts as 128 plus its number, as a shell reports it: SIGKILL (9) gives
    // 137, SIGTERM (15) gives 143.
    outcome.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return outcome;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "parport-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the new directory's path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Run by root, a program under portsim is nobody outside: it reaches what is in here as anyone may.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

TempDir::~TempDir() { std::filesystem::remove_all(dir_); }

std::string reachable_copy(const TempDir& dir, const std::string& program)
{
    // The copy keeps the program's file name, e.g. /a/b/portio becomes portio inside dir.
    std::string copy = dir.path(std::filesystem::path(program).filename());
    std::filesystem::copy_file(program, copy);
    return copy;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string allowed_cpus()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        throw std::runtime_error("sched_getaffinity failed");
    std::string list = "cpus";
    // CPUs 0, 1 and 3 allowed give "cpus 0 1 3".
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            list += " " + std::to_string(cpu);
    return list;
}

bool kernel_runs_32_bit_code(const std::string& portio)
{
    // Static, so the command runs only on the first call, with that call's portio; later arguments
    // are ignored.
    static const bool runs = [&portio] {
        const Outcome outcome = run_command({portio, "compatret"});
        return outcome.status == 0 && outcome.out == "compatret ok\n";
    }();
    return runs;
}

}  // namespace testing_support
