#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/log/Logger.h"

namespace host::services {

// The syslog identifier of the extension's journal entries.
inline constexpr std::string_view kExtensionIdentifier = "travenly-cam-extension";

// Writes each line to the systemd journal as structured fields: MESSAGE, PRIORITY (default as
// notice, error as error), SYSLOG_IDENTIFIER, TRAVENLY_SUBSYSTEM and TRAVENLY_CATEGORY. The
// text travels as a field value, never as a format. A line that the journal refuses goes to
// standard error instead (where no journal runs at all, lines are dropped: choose the sink with
// installSystemServices). Thread-safe.
class JournalSink final : public log::Sink {
  public:
    explicit JournalSink(std::string syslogIdentifier = std::string(kExtensionIdentifier))
        : syslogIdentifier_(std::move(syslogIdentifier)) {}

    void write(const log::Record& record) override;

    // The entry's fields as "NAME=value", in the order they are sent.
    static std::vector<std::string> fields(const log::Record& record,
                                           std::string_view syslogIdentifier);

  private:
    // Fixed after construction.
    const std::string syslogIdentifier_;
    log::StderrSink fallback_;
};

// Whether standard error (the descriptor) is a journal stream: JOURNAL_STREAM holds
// "<device>:<inode>" of the stream that the service manager connected, and it is still this
// descriptor only if both numbers match.
bool isJournalStream(const char* journalStream, int fd);

// Whether the process logs to the journal: its standard error is the journal's stream, or
// the service manager started it (INVOCATION_ID is set).
bool logsToJournal(const char* journalStream, const char* invocationId, int stderrFd);

}  // namespace host::services
