/*
 * Runs child programs and a private PipeWire daemon for tests, with their output captured in
 * files. PrivatePipeWire::start spawns the daemon through Process::spawn, with an environment that
 * points into its temporary directory, and hands the object out only once the daemon's socket
 * accepts a connection. A Process owns its child until wait() has reaped it and set pid_ to -1,
 * after which neither signal() nor the destructor touches that pid. The text helpers at the end
 * turn captured output into values a test can compare.
 */
#include "tests/backends/pipewire/PipeWireFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ChildProcess.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The process's environment without what could lead a client to the user's session, with the
// given entries added.
std::vector<std::string> sessionFreeEnvironment(const std::vector<std::string>& extra) {
    return testsupport::environmentWith(
        extra, {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR",
                "DBUS_SESSION_BUS_ADDRESS", "JOURNAL_STREAM", "INVOCATION_ID"});
}

// Whether a connection to the Unix socket is accepted.
bool accepts(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below takes the terminating null too, so on Linux, where sun_path has 108 bytes, a
    // path of 107 characters is the longest that fits. A longer one counts as not accepting.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

}  // namespace

std::unique_ptr<Process> Process::spawn(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment,
                                        const std::string& outputPath) {
    // These copies own the text that argv and envp point into, so they must stay unchanged until
    // posix_spawnp returns.
    std::vector<std::string> args = arguments;
    std::vector<std::string> env = sessionFreeEnvironment(environment);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must come after the open of standard output, since the actions run in order. Both streams
    // then share one append-mode description and their writes don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // The error number is the return value, not errno. The program is searched for in PATH when
    // its name has no slash, and arguments must hold at least that name.
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return nullptr;
    }
    return std::make_unique<Process>(pid, outputPath);
}

Process::~Process() {
    // After a successful wait() pid_ is -1, and kill(-1, ...) would signal every process the user
    // may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!reap(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(5));
        }
    }
}

void Process::signal(int number) const {
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds bound) {
    const std::optional<int> status = reap(pid_, bound);
    // A timeout leaves pid_ as it is, so the caller can wait again or leave the child to the
    // destructor.
    if (status) {
        pid_ = -1;
    }
    return status;
}

// Reads the file afresh at each call; one that can't be opened gives an empty string.
std::string Process::output() const {
    std::ifstream in(outputPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<PrivatePipeWire> PrivatePipeWire::start(Options options) {
    const std::string program = findProgram("pipewire");
    auto daemon = std::make_unique<PrivatePipeWire>();
    if (program.empty() || daemon->dir_.path().empty()) {
        return nullptr;
    }
    if (options.sessionBus) {
        // The bus has to be up before the daemon is spawned, because environment() adds the bus
        // address only once bus_ is set.
        daemon->bus_ = DbusDaemon::start();
        if (!daemon->bus_) {
            return nullptr;
        }
    }
    chmod(daemon->dir_.path().c_str(), 0700);
    daemon->daemon_ = Process::spawn({program, "-c", TRAVENLY_PIPEWIRE_TEST_CONF},
                                     daemon->environment(), daemon->file("pipewire.log"));
    if (!daemon->daemon_) {
        return nullptr;
    }
    // The socket's file exists from its bind, a moment before the daemon listens on it.
    const std::string socket = daemon->file("pipewire-0");
    if (!waitUntil([&] { return accepts(socket); }, std::chrono::seconds(5))) {
        return nullptr;
    }
    return daemon;
}

// Members go in reverse order of declaration: first the daemon, then the bus, and last the
// directory.
PrivatePipeWire::~PrivatePipeWire() = default;

std::vector<std::string> PrivatePipeWire::environment() const {
    std::vector<std::string> env{
        "XDG_RUNTIME_DIR=" + dir_.path(), "PIPEWIRE_RUNTIME_DIR=" + dir_.path(),
        "XDG_STATE_HOME=" + dir_.path() + "/state", "XDG_CONFIG_HOME=" + dir_.path() + "/config"};
    if (bus_) {
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    }
    return env;
}

const std::string& PrivatePipeWire::busAddress() const {
    // Static, so that the returned reference stays valid when there is no bus.
    static const std::string none;
    return bus_ ? bus_->address() : none;
}

void PrivatePipeWire::kill() {
    if (daemon_) {
        daemon_->signal(SIGKILL);
        // Reaping here clears the pid, so the reset below sends no further signal. The bus and the
        // directory stay, and the log can still be read.
        daemon_->wait(std::chrono::seconds(5));
        daemon_.reset();
    }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // Checked before the deadline, so even a zero bound tests the condition once.
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::map<std::string, std::string> parseReport(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            // Splits at the first space: "size 640 480" gives "size" the value "640 480". A
            // repeated key keeps its last value, and a line without a space is skipped.
            out[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return out;
}

std::size_t countLines(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A line counts once however often the fragment occurs in it.
        if (line.find(fragment) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace testsupport
