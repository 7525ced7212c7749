#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);

// A private temporary directory, removed with what it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A session bus daemon of the test's own, listening on a socket in a temporary directory.
class DbusDaemon {
  public:
    // Starts dbus-daemon and waits (bounded) for its address; null when it is not installed or
    // did not come up.
    static std::unique_ptr<DbusDaemon> start();
    ~DbusDaemon();
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;

    const std::string& address() const { return address_; }
    // Terminates the daemon and reaps it.
    void stop();

    DbusDaemon() = default;

  private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A child process whose standard output the test reads.
class Child {
  public:
    // Runs the program with extra environment entries ("NAME=value"); empty on failure.
    static std::unique_ptr<Child> spawn(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads what the child wrote within the wait (appends to output()). False at end of file.
    bool readFor(std::chrono::milliseconds wait);
    const std::string& output() const { return output_; }
    // Waits (bounded) for the child to exit; its exit status, or nullopt if it did not exit.
    std::optional<int> wait(std::chrono::milliseconds bound);

    Child() = default;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// Runs a program to its end (bounded); its exit status, or nullopt.
std::optional<int> run(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment);

// Labels recorded from several threads, with a bounded wait for a condition on them.
class Inbox {
  public:
    void add(std::string label);
    // Waits until the count of the label reaches n; false when the bound passes first.
    bool waitFor(const std::string& label, std::size_t n = 1,
                 std::chrono::milliseconds bound = std::chrono::seconds(5));
    std::size_t count(const std::string& label) const;
    std::vector<std::string> labels() const;

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_.
    std::vector<std::string> labels_;
};

}  // namespace testsupport
