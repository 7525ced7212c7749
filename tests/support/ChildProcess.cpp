/*
 * Builds the environment a test's child process gets and collects how that child ended, polling so
 * that a stuck child cannot hang the test.
 */
#include "tests/support/ChildProcess.h"

#include <sys/wait.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace testsupport {

std::vector<std::string> environmentWith(const std::vector<std::string>& extra,
                                         const std::vector<std::string>& dropped) {
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = nameOf(text);
        // An inherited PATH=/a goes when `extra` holds PATH=/b, leaving one PATH. Entries within
        // `extra` are not compared with each other.
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const std::string& e) { return nameOf(e) == name; });
        const bool drop = std::find(dropped.begin(), dropped.end(), name) != dropped.end();
        if (!replaced && !drop) {
            out.push_back(text);
        }
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::optional<int> reap(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        // WNOHANG makes this return 0 while the child runs. Polling before the deadline check lets
        // a bound of zero still collect a child that has ended.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Exit status 3 gives 3; death by signal 9 gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
