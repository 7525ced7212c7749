#include "tools/travenly-cam-feed/FeedRun.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "backends/pipewire/Sockets.h"
#include "backends/pipewire/VideoSources.h"
#include "host/BuildSettings.h"
#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/TimerSource.h"
#include "host/media/HostClock.h"
#include "host/notify/Notifications.h"
#include "host/services/SessionBusCenter.h"
#include "tools/travenly-cam-feed/FeedOutput.h"
#include "tools/travenly-cam-feed/FeedPolicy.h"
#include "tools/travenly-cam-feed/SourceDiscovery.h"
#include "tools/travenly-cam-feed/SourcePipeline.h"

namespace feed {
namespace {

std::string notificationName(const char* suffix) {
    return std::string(host::settings::appGroupIdentifier) + suffix;
}

// Takes the policy's answers as they are, so an empty line prints nothing. The flush makes each
// line appear at once even when stdout is a pipe or a file.
void say(const std::string& line) {
    if (!line.empty()) {
        std::printf("travenly-cam-feed: %s\n", line.c_str());
        std::fflush(stdout);
    }
}

// Frames go straight from the source's streaming thread to PipeWire.
struct FrameSink {
    std::atomic<FeedOutput*> output{nullptr};
    std::atomic<std::uint64_t> frames{0};  // frames the source has made, sent or not
};

// A PipeWire camera that sends nothing for this long is looked for again; one that is gone
// ends the feed, since its node cannot come back under the stream aimed at it.
constexpr std::chrono::seconds kSilentCameraCheck{2};

// What the feed decides and does; lives on the control queue.
struct Control {
    Control(const Source& shown, std::shared_ptr<FrameSink> sink)
        : policy(shown.spec), spec(shown.spec), source(shown), frames(std::move(sink)) {}

    // Fixed after construction.
    const std::string queryState = notificationName(".query-state");

    // Control queue only.
    FeedPolicy policy;
    std::unique_ptr<SourcePipeline> pipeline;
    std::string spec;
    Source source;
    const std::shared_ptr<FrameSink> frames;
    bool running = false;
    bool stopping = false;
    host::dispatch::TimerSourceRef graceTimer;  // the grace before the source pauses
    host::dispatch::TimerSourceRef watchTimer;  // while a PipeWire camera runs: is it there?
    std::uint64_t framesAtLastWatch = 0;
    std::chrono::seconds silentFor{0};
    host::dispatch::SerialQueueRef queue;

    // Written on the control queue, read by the main thread after the stop signal.
    std::atomic<int> exitStatus{0};

    // Control queue. Runs or pauses the source as the policy says.
    void settle() {
        if (pipeline == nullptr) {
            return;
        }
        const bool want = policy.feeding() && !stopping;
        if (want == running) {
            return;
        }
        running = want;
        if (want) {
            pipeline->run();
        } else {
            pipeline->pause();
        }
        watch();
    }

    // Control queue: while a PipeWire camera runs, a second's tick notices when it has sent
    // nothing for a while, and asks PipeWire whether it is still there. Silent and present is
    // a camera that is slow to start or paused by its owner: the feed waits for it.
    void watch() {
        if (watchTimer) {
            watchTimer->cancel();
            watchTimer.reset();
        }
        if (!running || source.kind != Source::Kind::pipewire || queue == nullptr) {
            return;
        }
        framesAtLastWatch = frames->frames.load(std::memory_order_relaxed);
        silentFor = std::chrono::seconds(0);
        watchTimer = host::dispatch::TimerSource::create(queue, false);
        constexpr std::uint64_t second = 1'000'000'000;
        watchTimer->schedule(host::media::HostClock::nowNs() + second, second, second / 10);
        watchTimer->setEventHandler([this] {
            const std::uint64_t now = frames->frames.load(std::memory_order_relaxed);
            silentFor = now != framesAtLastWatch ? std::chrono::seconds(0)
                                                 : silentFor + std::chrono::seconds(1);
            framesAtLastWatch = now;
            if (silentFor < kSilentCameraCheck || !running) {
                return;
            }
            silentFor = std::chrono::seconds(0);
            // PipeWire itself gone is the link's to report; the feed links again when it is back.
            const auto present = backends::pipewire::listVideoSources();
            if (present && !findPipeWireSource(source.path, *present)) {
                failed("the camera went away from PipeWire");
            }
        });
        watchTimer->resume();
    }

    // Control queue.
    void linkChanged(Link link) {
        if (link == Link::refused) {
            stop("PipeWire refused the feed: " +
                     backends::pipewire::unreachableSockets(
                         backends::pipewire::SocketEnvironment::current()),
                 3);
            return;
        }
        say(policy.linkChanged(link));
        if (link == Link::linked && policy.bus()) {
            // Consumers may have come and gone while the feed was away.
            host::notify::post(queryState.c_str());
        }
        settle();
    }

    // Control queue: the source pauses once the policy's grace has passed, unless someone came
    // back meanwhile. One timer at a time; a later grace replaces it.
    void startGrace(const host::dispatch::SerialQueueRef& queue) {
        if (graceTimer) {
            graceTimer->cancel();
        }
        graceTimer = host::dispatch::TimerSource::create(queue, false);
        const std::uint64_t generation = policy.graceGeneration();
        const auto graceNs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(FeedPolicy::graceTime).count());
        graceTimer->schedule(host::media::HostClock::nowNs() + graceNs, graceNs, 0);
        graceTimer->setEventHandler([this, generation] {
            if (graceTimer) {
                graceTimer->cancel();
            }
            say(policy.graceEnded(generation));
            settle();
        });
        graceTimer->resume();
    }

    // Control queue: the new source takes the old one's place, running at once if the old one
    // ran, and only then is the old one let go, so the stream's frames hardly pause.
    void switchTo(std::unique_ptr<SourcePipeline> next, const Source& shown) {
        if (stopping) {
            return;
        }
        std::unique_ptr<SourcePipeline> previous = std::move(pipeline);
        pipeline = std::move(next);
        spec = shown.spec;
        source = shown;
        policy.setSourceName(shown.spec);
        running = false;
        settle();
        previous.reset();
        say("Switched to " + shown.spec);
    }

    // Control queue.
    void busLost() {
        say(policy.busLost());
        settle();
    }

    // Control queue: the message said once, then the feed stops with the status.
    void stop(const std::string& message, int status) {
        if (stopping) {
            return;
        }
        std::fprintf(stderr, "travenly-cam-feed: %s\n", message.c_str());
        exitStatus.store(status);
        stopping = true;
        settle();
        kill(getpid(), SIGTERM);
    }

    // Control queue.
    void failed(const std::string& message) { stop(spec + " failed: " + message, 1); }
};

// Runs the task on the control queue and waits until it has run.
void onControlAndWait(const host::dispatch::SerialQueueRef& queue, std::function<void()> task) {
    std::promise<void> done;
    queue->async([&task, &done] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// What a source's pipeline tells the feed; made anew for each source opened.
SourcePipeline::Events sourceEvents(const std::shared_ptr<FrameSink>& frames,
                                    const host::dispatch::SerialQueueRef& queue,
                                    const std::weak_ptr<Control>& weakControl) {
    SourcePipeline::Events events;
    events.frame = [frames](const Frame& frame) {
        frames->frames.fetch_add(1, std::memory_order_relaxed);
        if (FeedOutput* output = frames->output.load(std::memory_order_acquire)) {
            output->send(frame);
        }
    };
    events.failed = [queue, weakControl](std::string message) {
        queue->async([weakControl, message = std::move(message)] {
            if (const auto running = weakControl.lock()) {
                running->failed(message);
            }
        });
    };
    events.ended = [queue, weakControl] {
        queue->async([weakControl] {
            if (const auto running = weakControl.lock(); running && running->pipeline) {
                running->pipeline->rewind();
            }
        });
    };
    return events;
}

// Who watches, learnt from the camera's consumers-started and consumers-stopped and asked for
// with query-state. The center is installed even when no bus answers, so that posts and
// registrations fail at once.
struct Watching {
    bool registered = false;
    host::notify::Token startedToken = 0;
    host::notify::Token stoppedToken = 0;
};
Watching watchTheCamera(const host::dispatch::SerialQueueRef& queue,
                        const std::weak_ptr<Control>& weakControl) {
    auto center = host::services::SessionBusCenter::connect(
        {host::services::notifyInterfaceName(), {}, std::chrono::milliseconds(2000)},
        [queue, weakControl] {
            queue->async([weakControl] {
                if (const auto running = weakControl.lock()) {
                    running->busLost();
                }
            });
        });
    const bool bus = center->connected();
    host::notify::installCenter(std::move(center));
    Watching watching;
    if (bus) {
        const auto started = [weakControl](host::notify::Token) {
            if (const auto running = weakControl.lock()) {
                say(running->policy.consumersStarted());
                running->settle();
            }
        };
        const auto stopped = [queue, weakControl](host::notify::Token) {
            if (const auto running = weakControl.lock()) {
                say(running->policy.consumersStopped());
                running->settle();
                if (running->policy.inGrace()) {
                    running->startGrace(queue);
                }
            }
        };
        watching.registered =
            host::notify::registerDispatch(notificationName(".consumers-started").c_str(),
                                           &watching.startedToken, queue,
                                           started) == host::notify::status::ok &&
            host::notify::registerDispatch(notificationName(".consumers-stopped").c_str(),
                                           &watching.stoppedToken, queue,
                                           stopped) == host::notify::status::ok;
    }
    return watching;
}

// The stream to the camera's input, its link and refusal reported on the control queue.
std::unique_ptr<FeedOutput> startOutput(const host::dispatch::SerialQueueRef& queue,
                                        const std::weak_ptr<Control>& weakControl) {
    FeedOutput::Settings settings;
    settings.appId = host::settings::productIdentifier;
    settings.changed = [queue, weakControl](Link link) {
        queue->async([weakControl, link] {
            if (const auto running = weakControl.lock()) {
                running->linkChanged(link);
            }
        });
    };
    settings.refused = [queue, weakControl](std::string reason) {
        queue->async([weakControl, reason = std::move(reason)] {
            if (const auto running = weakControl.lock()) {
                running->stop("Travenly Cam refused this feed: " + reason, 3);
            }
        });
    };
    return FeedOutput::start(std::move(settings));
}

// A reload: the source the configuration names now, opened beside the one shown, then put in
// its place on the control queue. The stream stays linked throughout.
void reload(const std::function<Config()>& reread, const host::dispatch::SerialQueueRef& queue,
            const std::shared_ptr<Control>& control,
            const std::function<SourcePipeline::Events()>& makeEvents) {
    const Config config = reread ? reread() : Config{};
    if (!config.error.empty()) {
        say("Reload: " + config.error + "; the source stays");
        return;
    }
    if (!config.source) {
        say("Reload: no source to switch to; the source stays");
        return;
    }
    auto next = SourcePipeline::open(*config.source, makeEvents());
    if (!next) {
        say("Reload: " + next.error().message + "; the source stays");
        return;
    }
    auto pipeline = std::move(next).value();
    onControlAndWait(queue, [&] { control->switchTo(std::move(pipeline), *config.source); });
}

// Stops the source first, so that no frame is on its way out when the stream goes.
void stopSource(const host::dispatch::SerialQueueRef& queue,
                const std::shared_ptr<Control>& control) {
    onControlAndWait(queue, [&] {
        // Events still queued behind this one (the camera's last notifications, the link going)
        // find no source to start or pause.
        control->stopping = true;
        control->running = false;
        if (control->graceTimer) {
            control->graceTimer->cancel();
            control->graceTimer.reset();
        }
        control->watch();  // not running: no watch
        control->pipeline.reset();
    });
}

}  // namespace

int runFeed(const Options& options, std::function<Config()> reread) {
    auto queue = host::dispatch::SerialQueue::create(
        std::string(host::settings::productIdentifier) + ".feed.control",
        host::dispatch::QualityOfService::userInitiated);
    auto frames = std::make_shared<FrameSink>();
    auto control = std::make_shared<Control>(options.source, frames);
    control->queue = queue;
    const std::weak_ptr<Control> weakControl = control;
    const std::function<SourcePipeline::Events()> makeEvents = [frames, queue, weakControl] {
        return sourceEvents(frames, queue, weakControl);
    };
    auto opened = SourcePipeline::open(options.source, makeEvents());
    if (!opened) {
        std::fprintf(stderr, "travenly-cam-feed: %s\n", opened.error().message.c_str());
        return 1;
    }
    const Watching watching = watchTheCamera(queue, weakControl);
    auto first = std::move(opened).value();
    onControlAndWait(queue, [&] {
        control->pipeline = std::move(first);
        say(control->policy.busChecked(watching.registered));
        if (watching.registered) {
            host::notify::post(control->queryState.c_str());
        }
    });
    auto output = startOutput(queue, weakControl);
    if (!output) {
        std::fprintf(stderr, "travenly-cam-feed: cannot start a PipeWire client\n");
        return 1;
    }
    frames->output.store(output.get(), std::memory_order_release);

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    for (;;) {
        int signal = 0;
        if (sigwait(&stops, &signal) != 0 || signal != SIGHUP) {
            break;
        }
        reload(reread, queue, control, makeEvents);
    }

    stopSource(queue, control);
    if (watching.registered) {
        host::notify::cancel(watching.startedToken);
        host::notify::cancel(watching.stoppedToken);
    }
    frames->output.store(nullptr, std::memory_order_release);
    const std::uint64_t sent = output->framesSent();
    output.reset();
    host::notify::installCenter(nullptr);
    const int status = control->exitStatus.load();
    if (status == 0) {
        say("Stopped after sending " + std::to_string(sent) + " frames");
    }
    return status;
}

}  // namespace feed
