#include "portsim/output_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

#include "helper_thread.hpp"
#include "owned_fd.hpp"
#include "same_file.hpp"
#include "system_call_error.hpp"
#include "write_all.hpp"

namespace portsim {

struct OutputRelay::State {
    struct Relay {
        OwnedFd from;  // our read end, without blocking
        int to;        // the output it stands in for
        OwnedFd program_end;
    };

    explicit State(int log) : log_fd(log) {}
    ~State() { stop_thread(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void forward();
    void relay_meanwhile(const std::stop_token& stop);
    void stop_thread();

    int log_fd;
    std::vector<Relay> relays;
    // The relays' thread and the log's writer take turns forwarding; the writer holds it across a line.
    std::mutex relaying;
    OwnedFd wake;
    std::jthread thread;
};

OutputRelay::OutputRelay(int log_fd) : state_(std::make_unique<State>(log_fd)) {}

OutputRelay::~OutputRelay() = default;

std::optional<int> OutputRelay::relay(int program_output)
{
    struct stat output {};
    if (::fstat(program_output, &output) != 0 || !(S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)) ||
        !same_file(program_output, state_->log_fd))
        return std::nullopt;
    for (const State::Relay& relay : state_->relays)
        if (same_file(relay.to, program_output))
            return relay.program_end.get();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw_errno("pipe2() for the program's output");
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    const std::lock_guard lock(state_->relaying);
    state_->relays.push_back({OwnedFd(ends[0]), program_output, OwnedFd(ends[1])});
    if (!state_->wake.valid()) {
        state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!state_->wake.valid())
            throw_errno("eventfd()");
        state_->thread =
            std::jthread([state = state_.get()](const std::stop_token& stop) { state->relay_meanwhile(stop); });
    }
    return ends[1];
}

std::unique_lock<std::mutex> OutputRelay::forward_and_hold()
{
    if (state_->relays.empty())
        return {};
    std::unique_lock lock(state_->relaying);
    state_->forward();
    return lock;
}

void OutputRelay::finish()
{
    state_->stop_thread();
    const std::lock_guard lock(state_->relaying);
    for (State::Relay& relay : state_->relays)
        relay.program_end.reset();
    // Every writer is gone now: the rest is in the pipes.
    state_->forward();
}

// Under relaying. Bytes go on as they are; a reader of the output that has gone takes none of
// them, as it would have taken none from the program.
void OutputRelay::State::forward()
{
    char buffer[4096];
    for (const Relay& relay : relays) {
        for (;;) {
            const ssize_t got = ::read(relay.from.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            std::string_view bytes(buffer, static_cast<std::size_t>(got));
            write_all(relay.to, bytes);
        }
    }
}

// A program that writes much and makes no event meanwhile must not stall on a full pipe.
void OutputRelay::State::relay_meanwhile(const std::stop_token& stop)
{
    block_process_signals();
    std::vector<pollfd> watched{{wake.get(), POLLIN, 0}};
    {
        const std::lock_guard lock(relaying);
        for (const Relay& relay : relays)
            watched.push_back({relay.from.get(), POLLIN, 0});
    }
    while (!stop.stop_requested()) {
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return;
        std::uint64_t wakes = 0;
        [[maybe_unused]] const auto got = ::read(wake.get(), &wakes, sizeof wakes);
        const std::lock_guard lock(relaying);
        forward();
        // A pipe whose writers have all gone stays readable: it is left alone until the end.
        for (std::size_t i = 1; i < watched.size(); ++i)
            if (watched[i].revents & POLLHUP)
                watched[i].fd = -1;
    }
}

void OutputRelay::State::stop_thread()
{
    if (!thread.joinable())
        return;
    thread.request_stop();
    const std::uint64_t woken = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &woken, sizeof woken);
    thread.join();
}

}  // namespace portsim
