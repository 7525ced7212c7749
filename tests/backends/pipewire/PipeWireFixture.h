#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/linux/BusFixture.h"

namespace testsupport {

// A child process whose standard output and error go to a file of the test's.
class Process {
  public:
    // Runs the program with the environment entries ("NAME=value") added; null on failure.
    static std::unique_ptr<Process> spawn(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment,
                                          const std::string& outputPath);
    // Terminates it (then kills it) if it still runs, and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // Its exit status (128 + signal when killed), or none when it did not end within the bound.
    std::optional<int> wait(std::chrono::milliseconds bound);
    // What it wrote so far.
    std::string output() const;

    Process(pid_t pid, std::string outputPath) : pid_(pid), outputPath_(std::move(outputPath)) {}

  private:
    pid_t pid_ = -1;
    std::string outputPath_;
};

// A PipeWire daemon of the test's own in a temporary runtime directory (with a session bus
// when asked), so that no test meets a user's session. Stopped and removed with the object.
class PrivatePipeWire {
  public:
    struct Options {
        bool sessionBus = false;
    };
    // Null when pipewire is not installed or did not come up.
    static std::unique_ptr<PrivatePipeWire> start(Options options);
    ~PrivatePipeWire();

    // The environment a client of this daemon runs with.
    std::vector<std::string> environment() const;
    const std::string& runtimeDir() const { return dir_.path(); }
    const std::string& busAddress() const;
    // A path for a file of the test's inside the runtime directory.
    std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

    // Ends the daemon the hard way, as a crash would.
    void kill();

    PrivatePipeWire() = default;

  private:
    TempDir dir_;
    std::unique_ptr<DbusDaemon> bus_;
    std::unique_ptr<Process> daemon_;
};

// Waits until the condition holds, polling; false when the bound passes first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound);

// "key value" lines into a map (the test consumer's report).
std::map<std::string, std::string> parseReport(const std::string& text);

// The lines of a text that contain the fragment.
std::size_t countLines(const std::string& text, const std::string& fragment);

}  // namespace testsupport
