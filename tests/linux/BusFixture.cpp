/*
 * Gives the Linux tests their outside world: a private bus daemon, child processes, a temporary
 * directory and a thread-safe record of labels. Every process starts through spawnWith(), which
 * returns a pid or -1, and is later collected with reap() under a time bound, so a hung program
 * cannot hang the tests. The owning objects keep their pid only while the process is uncollected
 * and set it to -1 afterwards, which stops a later signal from hitting a reused pid. Their
 * destructors release whatever a half-finished start left behind.
 */
#include "tests/linux/BusFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/ChildProcess.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The result borrows the strings' own storage, so the vector passed in must outlive it and stay
// unchanged. The closing null is what the exec family expects at the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawns the program with its standard output on outFd (or inherited when -1), the read end
// closed in the child.
pid_t spawnWith(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                int outFd, int closeFd) {
    std::vector<std::string> env = environmentWith(environment);
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        // The duplicate does not inherit close-on-exec, so standard output survives exec while the
        // original pipe end closes by itself.
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    }
    if (closeFd >= 0) {
        posix_spawn_file_actions_addclose(&actions, closeFd);
    }
    pid_t pid = -1;
    // The program is looked up on PATH, so a bare name will do, but arguments must hold at least
    // one entry. Failure comes back as the return value, not through errno.
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

}  // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        // The last entry needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would not end.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/travenly-test-XXXXXX";
    // mkdtemp replaces the X characters in place, hence the mutable string. On failure path_ stays
    // empty, which the destructor and DbusDaemon::start() both test for.
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // Passing an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::unique_ptr<DbusDaemon> DbusDaemon::start() {
    const std::string program = findProgram("dbus-daemon");
    auto daemon = std::make_unique<DbusDaemon>();
    if (program.empty() || daemon->dir_.path().empty()) {
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    // The child's end must survive exec; it is handed over as its own number.
    fcntl(fds[1], F_SETFD, 0);
    daemon->pid_ = spawnWith({program, "--session", "--nofork", "--nopidfile", "--nosyslog",
                              "--address=unix:path=" + daemon->dir_.path() + "/bus",
                              "--print-address=" + std::to_string(fds[1])},
                             {}, -1, fds[0]);
    // The parent must drop its copy of the write end, otherwise a daemon that dies early would not
    // show up as end of file and the loop below would run to its deadline.
    close(fds[1]);
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The address may arrive in pieces, so text is gathered until a newline. Polling for 100 ms at
    // a time lets the five-second deadline be noticed soon after it passes, and a failed spawn
    // skips the loop.
    while (daemon->pid_ > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd in{fds[0], POLLIN, 0};
        if (poll(&in, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    if (line.find('\n') == std::string::npos) {
        return nullptr;  // the destructor stops whatever started
    }
    daemon->address_ = line.substr(0, line.find('\n'));
    return daemon;
}

DbusDaemon::~DbusDaemon() {
    stop();
}

void DbusDaemon::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // An empty result means the daemon did not end within five seconds of the polite request,
        // so it is killed and collected again. Calling stop() twice is harmless because pid_ is
        // then -1.
        if (!reap(pid_, std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(5));
        }
        pid_ = -1;
    }
}

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    auto child = std::make_unique<Child>();
    child->pid_ = spawnWith(arguments, environment, fds[1], fds[0]);
    close(fds[1]);
    // Stored before the pid is checked, so that the destructor closes the read end even when the
    // spawn failed.
    child->out_ = fds[0];
    if (child->pid_ <= 0) {
        return nullptr;
    }
    return child;
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        reap(pid_, std::chrono::seconds(5));
    }
    if (out_ >= 0) {
        close(out_);
    }
}

// True means only that the end was not seen, including when nothing arrived in time, so callers
// have to look at output(). One call takes at most 4096 bytes.
bool Child::readFor(std::chrono::milliseconds wait) {
    pollfd in{out_, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(wait.count())) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds bound) {
    const std::optional<int> status = reap(pid_, bound);
    if (status) {
        // Cleared only once the child is collected; after a timeout the destructor still has the
        // pid to terminate.
        pid_ = -1;
    }
    return status;
}

std::optional<int> run(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
    const pid_t pid = spawnWith(arguments, environment, -1, -1);
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::optional<int> status = reap(pid, std::chrono::seconds(10));
    if (!status) {
        kill(pid, SIGKILL);
        // Collects the killed process so that no zombie remains. Its status is dropped, and the
        // caller still gets nullopt for the timeout.
        reap(pid, std::chrono::seconds(5));
    }
    return status;
}

void Inbox::add(std::string label) {
    {
        std::lock_guard guard(lock_);
        labels_.push_back(std::move(label));
    }
    // Notifies after the lock is released, so woken threads need not wait for it, and wakes all of
    // them because each may be waiting for a different label.
    changed_.notify_all();
}

bool Inbox::waitFor(const std::string& label, std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, bound, [&] {
        // Labels are not removed, so n counts from the Inbox's creation and not from this call. A
        // second arrival is awaited with n = 2, and a count already reached returns at once.
        return static_cast<std::size_t>(std::count(labels_.begin(), labels_.end(), label)) >= n;
    });
}

std::size_t Inbox::count(const std::string& label) const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count(labels_.begin(), labels_.end(), label));
}

std::vector<std::string> Inbox::labels() const {
    std::lock_guard guard(lock_);
    return labels_;
}

}  // namespace testsupport
