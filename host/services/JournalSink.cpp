/*
 * Sends log records to the systemd journal and works out whether the process logs there. A record
 * becomes a list of named fields that is sent as one entry; if the send reports an error, the same
 * record goes to the standard-error sink. The detection functions judge the values their caller
 * passes in and do not read the environment themselves.
 */
#include "host/services/JournalSink.h"

#include <sys/stat.h>
#include <sys/uio.h>
// The library's macros would add CODE_FILE, CODE_LINE and CODE_FUNC of this file, the same for
// every line and naming the build machine's path: the entry says nothing of where it came from.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <charconv>

namespace host::services {
namespace {

// syslog priorities: routine lines are information, as journalctl -p shows them.
constexpr int kInfo = 6;
constexpr int kError = 3;

// The whole text must be a decimal number that fits 64 bits: "42" parses, while an empty text,
// "-1" and "42x" fail. After a failure out may already have changed.
bool parseNumber(std::string_view text, std::uint64_t& out) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, out);
    return !text.empty() && error == std::errc() && at == end;
}

}  // namespace

std::vector<std::string> JournalSink::fields(const log::Record& record,
                                             std::string_view syslogIdentifier) {
    const int priority = record.level == log::Level::error ? kError : kInfo;
    std::vector<std::string> out;
    out.reserve(5);
    out.push_back("MESSAGE=" + record.message);
    out.push_back("PRIORITY=" + std::to_string(priority));
    out.push_back("SYSLOG_IDENTIFIER=" + std::string(syslogIdentifier));
    out.push_back("TRAVENLY_SUBSYSTEM=" + record.subsystem);
    out.push_back("TRAVENLY_CATEGORY=" + record.category);
    return out;
}

void JournalSink::write(const log::Record& record) {
    std::vector<std::string> entry = fields(record, syslogIdentifier_);
    // One slot for each of the five strings that fields returns, so a field added there needs a
    // slot here. The parts point into entry, which has to outlive the send.
    iovec parts[5];
    for (std::size_t i = 0; i < entry.size(); ++i) {
        parts[i].iov_base = entry[i].data();
        parts[i].iov_len = entry[i].size();
    }
    if (sd_journal_sendv(parts, static_cast<int>(entry.size())) < 0) {
        fallback_.write(record);
    }
}

bool isJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) {
        return false;
    }
    const std::string_view value(journalStream);
    const std::size_t colon = value.find(':');
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // "8:1234" gives device 8 and inode 1234. "8:12:34" is refused, because the split is at the
    // first colon and "12:34" is not a number.
    if (colon == std::string_view::npos || !parseNumber(value.substr(0, colon), device) ||
        !parseNumber(value.substr(colon + 1), inode)) {
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    return static_cast<std::uint64_t>(status.st_dev) == device &&
           static_cast<std::uint64_t>(status.st_ino) == inode;
}

bool logsToJournal(const char* journalStream, const char* invocationId, int stderrFd) {
    // An empty invocationId counts as unset.
    return isJournalStream(journalStream, stderrFd) ||
           (invocationId != nullptr && *invocationId != '\0');
}

}  // namespace host::services
