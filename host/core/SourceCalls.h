#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/cmio/Error.h"
#include "host/cmio/Objects.h"
#include "host/cmio/Properties.h"
#include "host/cmio/Stream.h"
#include "host/dispatch/Task.h"

namespace host::core {

struct CallResult {
    bool ok = false;
    std::optional<cmio::Error> error;
};
enum class ErrorSlot { given, none };

// A serial lane of host calls: runs tasks one at a time, in order of posting, on a worker
// thread of its own.
class CallLane {
  public:
    explicit CallLane(std::string label);
    ~CallLane();
    CallLane(const CallLane&) = delete;
    CallLane& operator=(const CallLane&) = delete;

    void post(dispatch::Task call);  // any thread; never blocks
    void stop();                     // runs nothing more; joins the thread; idempotent
    bool isCurrent() const;          // true on the lane's thread

  private:
    void run();

    // Fixed after construction.
    const std::string label_;

    std::mutex lock_;
    std::condition_variable wake_;
    // Guarded by lock_.
    std::deque<dispatch::Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

CallResult setStreamProperties(const cmio::StreamRef& stream,
                               const cmio::CMIOExtensionStreamProperties& properties,
                               ErrorSlot slot = ErrorSlot::given);
bool authorizedToStartStream(const cmio::StreamRef& stream, const cmio::ClientRef& client);
CallResult startStream(const cmio::StreamRef& stream);
CallResult stopStream(const cmio::StreamRef& stream);
std::vector<cmio::StreamFormatRef> formats(const cmio::StreamRef& stream);

// Changes a stream's client list: before-change notice, the edit, after-change notice.
void changeStreamingClients(const cmio::StreamRef& stream,
                            const std::function<void(std::vector<cmio::ClientRef>&)>& edit);

}  // namespace host::core
