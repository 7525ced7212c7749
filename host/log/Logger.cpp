/*
 * Formats log messages and hands them as records to one process-wide sink. Logger::log expands the
 * format and passes the record to the current sink, which is a StderrSink unless installSink has
 * set another. StderrSink prints a time-stamped line, while CaptureSink keeps records in memory
 * under its lock for later queries.
 */
#include "host/log/Logger.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "host/ProcessWide.h"

namespace host::log {
namespace {

// Outlives static destructors that may still log.
ProcessWide<Sink>& sinkSlot() {
    static auto* slot = new ProcessWide<Sink>(
        []() -> std::shared_ptr<Sink> { return std::make_shared<StderrSink>(); });
    return *slot;
}

// The type held by the argument decides the output, not the placeholder: text passed for %ld is
// printed as text.
void appendArgument(std::string& out, const Argument& argument) {
    if (const auto* number = std::get_if<std::int64_t>(&argument)) {
        out += std::to_string(*number);
    } else {
        out += std::get<std::string_view>(argument);
    }
}

}  // namespace

std::string_view levelName(Level level) {
    return level == Level::error ? "error" : "default";
}

// Knows only %%, %ld and %{public}s; anything else is copied as it stands. Given the single
// argument 3, "%ld of %d" becomes "3 of %d". Surplus arguments are ignored.
std::string formatMessage(std::string_view format, std::initializer_list<Argument> arguments) {
    constexpr std::string_view kInteger = "%ld";
    constexpr std::string_view kText = "%{public}s";
    std::string out;
    out.reserve(format.size() + 16);
    auto next = arguments.begin();
    for (std::size_t i = 0; i < format.size();) {
        const std::string_view rest = format.substr(i);
        // Tested first, so that "%%ld" yields a literal "%ld" and uses up no argument.
        if (rest.starts_with("%%")) {
            out += '%';
            i += 2;
        } else if (rest.starts_with(kInteger) || rest.starts_with(kText)) {
            const std::size_t length = rest.starts_with(kInteger) ? kInteger.size() : kText.size();
            if (next != arguments.end()) {
                appendArgument(out, *next++);
            } else {
                // With no arguments left, the placeholder itself stays visible in the message.
                out += rest.substr(0, length);
            }
            i += length;
        } else {
            out += format[i++];
        }
    }
    return out;
}

void Logger::log(Level level, std::string_view format,
                 std::initializer_list<Argument> arguments) const {
    // Holding the sink by shared pointer keeps it alive through the write, even if another thread
    // installs a new one meanwhile.
    const auto sink = currentSink();
    sink->write(Record{level, subsystem_, category_, formatMessage(format, arguments)});
}

void installSink(std::shared_ptr<Sink> sink) {
    sinkSlot().install(std::move(sink));
}

std::shared_ptr<Sink> currentSink() {
    return sinkSlot().current();
}

// Leaves out the time and the newline, which write() adds, so the result depends on the record
// alone, as in "error [sub:cat] text".
std::string StderrSink::formatLine(const Record& record) {
    std::string line;
    line.reserve(record.message.size() + 64);
    line += levelName(record.level);
    line += " [";
    line += record.subsystem;
    line += ':';
    line += record.category;
    line += "] ";
    line += record.message;
    return line;
}

void StderrSink::write(const Record& record) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[40];
    // strftime returns the length without the terminator, so the milliseconds are appended over
    // it. They are padded to three digits: 7,000,000 ns gives ".007".
    const std::size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", now.tv_nsec / 1'000'000);
    std::string line = stamp;
    line += ' ';
    line += formatLine(record);
    line += '\n';
    // One write per line, so that lines from several threads do not interleave.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void CaptureSink::write(const Record& record) {
    host::MutexLock guard(lock_);
    records_.push_back(record);
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<Record> CaptureSink::records() const {
    host::MutexLock guard(lock_);
    return records_;
}

std::vector<std::string> CaptureSink::messages() const {
    host::MutexLock guard(lock_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const Record& r : records_) {
        out.push_back(r.message);
    }
    return out;
}

// Counts exact matches with the formatted text; a message that merely contains it does not count.
std::size_t CaptureSink::count(std::string_view message) const {
    host::MutexLock guard(lock_);
    std::size_t n = 0;
    for (const Record& r : records_) {
        n += r.message == message ? 1 : 0;
    }
    return n;
}

void CaptureSink::clear() {
    host::MutexLock guard(lock_);
    records_.clear();
}

}  // namespace host::log
