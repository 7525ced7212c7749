#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/ProcessWide.h"
#include "host/ThreadSafety.h"

namespace host::log {

// The two levels the system writes: changes of state, and failures.
enum class Level { standard, error };

// "default" or "error", as the level is named in the log.
std::string_view levelName(Level level);

// One finished log line.
struct Record {
    Level level = Level::standard;
    std::string subsystem;
    std::string category;
    std::string message;
};

// Where log lines go. Installed once per process; write() may be called from any thread.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// An argument of a log line: %ld takes an integer, %{public}s a text.
using Argument = std::variant<std::int64_t, std::string_view>;

// Fills %ld and %{public}s from the arguments in order; "%%" is a percent sign. A text argument is
// copied as it is and never read as a format. A missing argument leaves the placeholder as written.
std::string formatMessage(std::string_view format, std::initializer_list<Argument> arguments);

// A logger with a subsystem and a category. Thread-safe.
class Logger {
  public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void log(Level level, std::string_view format,
             std::initializer_list<Argument> arguments = {}) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

  private:
    const std::string subsystem_;
    const std::string category_;
};

// The process's sink: standard error until another is installed. nullptr restores it.
void installSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> currentSink();
// A sink installed for a scope, the one before restored after it.
using ScopedSink = ScopedInstall<Sink, &installSink, &currentSink>;

// Writes each line to standard error: a timestamp, the level, subsystem, category and text.
class StderrSink final : public Sink {
  public:
    void write(const Record& record) override;
    // The line as written, without its timestamp and newline.
    static std::string formatLine(const Record& record);
};

// Keeps every line, for tests and the capture tool. Thread-safe.
class CaptureSink final : public Sink {
  public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    // The messages alone, in order.
    std::vector<std::string> messages() const;
    // How many lines have exactly this message.
    std::size_t count(std::string_view message) const;
    void clear();

  private:
    mutable host::Mutex lock_;
    // Guarded by lock_.
    std::vector<Record> records_ GUARDED_BY(lock_);
};

}  // namespace host::log
