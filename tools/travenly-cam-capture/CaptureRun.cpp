#include "tools/travenly-cam-capture/CaptureRun.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backends/inprocess/InProcessHost.h"
#include "host/dispatch/WorkerThread.h"
#include "host/log/Logger.h"
#include "host/media/FourCC.h"
#include "host/media/HostClock.h"
#include "provider/ProviderSource.h"
#include "tools/travenly-cam-capture/FrameImage.h"

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

// Measures the first consumer's frames off the device queue, on a thread of its own, so that
// the camera's timing is not disturbed by the tool's bookkeeping.
class FrameRecorder {
  public:
    // Keeps references to the options and the CSV stream, so both must outlive the recorder.
    FrameRecorder(const Options& options, std::uint64_t startNs, std::ofstream& csv)
        : options_(options),
          startNs_(startNs),
          csv_(csv),
          worker_(
              "capture.record", host::dispatch::QualityOfService::unspecified,
              [this](const host::dispatch::StopFlag& stop) { run(stop); },
              [this] {
                  // Taking the lock means the worker is either before its check or already
                  // waiting, so a stop raised before this call cannot slip in between and be
                  // missed.
                  std::lock_guard guard(lock_);
                  wake_.notify_one();
              }) {}
    // finish() may have run already; a second pass records only samples queued since then.
    ~FrameRecorder() { finish(); }

    // Called on the device queue with every sample the first consumer receives.
    void received(const backends::inprocess::ReceivedSample& sample) {
        std::lock_guard guard(lock_);
        pending_.push_back(sample);
        wake_.notify_one();
    }

    // Stops the worker, then records on the calling thread what it had not reached.
    void finish() {
        worker_.stop();
        std::deque<backends::inprocess::ReceivedSample> left;
        {
            std::lock_guard guard(lock_);
            left.swap(pending_);
        }
        for (const auto& sample : left) {
            record(sample);
        }
    }

    // These accessors read the worker's data without locking, so call them after finish().
    const std::vector<std::uint64_t>& appLatenciesNs() const { return latencies_; }
    std::size_t frames() const { return index_; }
    std::size_t appFrames() const { return appFrames_; }
    const std::string& error() const { return error_; }

  private:
    void run(const host::dispatch::StopFlag& stop) {
        std::unique_lock guard(lock_);
        for (;;) {
            // Samples that arrive during record() notify nobody, but the non-empty deque makes
            // this wait return at once. A stop wins over queued samples, which stay behind for
            // finish().
            wake_.wait(guard, [&] { return stop.requested() || !pending_.empty(); });
            if (stop.requested()) {
                return;
            }
            // The sample leaves the deque before the lock is released, so finish() cannot record
            // it a second time.
            auto sample = std::move(pending_.front());
            pending_.pop_front();
            guard.unlock();
            record(sample);
            guard.lock();
        }
    }

    void record(const backends::inprocess::ReceivedSample& received) {
        const host::media::PixelBufferRef& image = received.sample->imageBuffer();
        if (!image) {
            return;
        }
        const FrameMeans means = measureFrame(*image);
        char line[256];
        const std::string format = host::media::fourCCText(image->pixelFormat());
        int n = std::snprintf(line, sizeof line, "%zu,%llu,%s,%lld,%lld", index_,
                              static_cast<unsigned long long>(received.hostTimeNs), format.c_str(),
                              static_cast<long long>(image->width()),
                              static_cast<long long>(image->height()));
        for (int c = 0; c < 4; ++c) {
            if (c < means.channelCount) {
                n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ",%.2f",
                                   means.channels[static_cast<std::size_t>(c)]);
            } else {
                n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ",");
            }
        }
        csv_ << line << '\n';
        ++index_;

        // App frames carry their send time as presentation time; cards carry none of theirs.
        if (received.sample->formatDescription() && isAppFrame(received)) {
            ++appFrames_;
            const std::uint64_t sentNs = received.hostTimeNs;
            if (received.receivedAtNs >= sentNs) {
                latencies_.push_back(received.receivedAtNs - sentNs);
            }
        }

        const double at = static_cast<double>(received.receivedAtNs - startNs_) / 1e9;
        for (std::size_t i = 0; i < options_.snapshots.size(); ++i) {
            if (snapshotTaken_.size() < options_.snapshots.size()) {
                snapshotTaken_.assign(options_.snapshots.size(), false);
            }
            if (!snapshotTaken_[i] && at >= options_.snapshots[i].seconds) {
                snapshotTaken_[i] = true;
                const std::string path =
                    options_.outDir + "/snapshot-" + options_.snapshots[i].text + ".png";
                if (!writePng(path, image->width(), image->height(), frameToRgba(*image))) {
                    error_ = "cannot write " + path;
                }
            }
        }
    }

    // The tool's app frames last 1001/30000 s; the camera's own cards last 1/30 s.
    static bool isAppFrame(const backends::inprocess::ReceivedSample& received) {
        return received.sample->duration() == host::media::Time::make(1001, 30000);
    }

    const Options& options_;
    const std::uint64_t startNs_;
    std::ofstream& csv_;

    std::mutex lock_;
    std::condition_variable wake_;
    // Guarded by lock_.
    std::deque<backends::inprocess::ReceivedSample> pending_;

    // Used only on the worker, then by finish() once the worker has stopped.
    std::size_t index_ = 0;
    std::size_t appFrames_ = 0;
    std::vector<std::uint64_t> latencies_;
    // One flag for each requested snapshot; empty until the first image is recorded.
    std::vector<bool> snapshotTaken_;
    std::string error_;

    // Declared last, so it is built after the lock, the condition variable and the queue that its
    // callbacks use, and destroyed before them.
    host::dispatch::WorkerThread worker_;
};

// The app's picture: one solid frame of its colour, drawn once. Every frame the app sends
// wraps it anew with its own send time; nobody writes to it again, so it may be shared freely.
host::media::PixelBufferRef appPicture(std::uint32_t rgb) {
    host::media::PixelBufferRef buffer =
        host::media::PixelBuffer::create(host::media::pixelformat::bgra, 1280, 720);
    if (!buffer) {
        return nullptr;
    }
    const auto& plane = buffer->plane(0);
    // For 0x2060A0 this gives 0xFF2060A0, which lies in memory as A0 60 20 FF: blue, green, red,
    // opaque alpha.
    const std::uint32_t bgra = 0xFF000000u | rgb;  // little-endian B, G, R, A bytes
    for (std::size_t y = 0; y < plane.height; ++y) {
        // Rows are found by bytesPerRow, which may be larger than width times 4.
        auto* row = reinterpret_cast<std::uint32_t*>(plane.data + y * plane.bytesPerRow);
        std::fill(row, row + plane.width, bgra);
    }
    return buffer;
}

// One app frame: the picture with the send time as presentation time.
host::media::SampleBufferRef appFrame(const host::media::PixelBufferRef& picture,
                                      const host::media::FormatDescriptionRef& description) {
    // The duration is the mark isAppFrame() looks for, and the current host time is the starting
    // point of the latency record() works out.
    return host::media::SampleBuffer::createForImageBuffer(
        picture, true, description,
        host::media::SampleTimingInfo{host::media::Time::make(1001, 30000),
                                      host::media::HostClock::currentTime(),
                                      host::media::Time::invalid()});
}

// User and system time of all threads in the process, so a percentage made from it can pass 100 on
// several cores.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes nanoseconds and returns milliseconds. The vector is a copy, so sorting leaves the caller's
// order alone.
double percentile(std::vector<std::uint64_t> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Picks the nearest rank without interpolating: with 90 values and p 0.99, 88.11 + 0.5
    // truncates to index 88, the second largest.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return static_cast<double>(values[std::min(index, values.size() - 1)]) / 1e6;
}

// The consumers, started; the first one's frames go to the recorder.
std::vector<std::shared_ptr<backends::inprocess::Consumer>> startConsumers(
    backends::inprocess::InProcessHost& host, const Options& options, FrameRecorder& recorder) {
    std::vector<std::shared_ptr<backends::inprocess::Consumer>> consumers;
    for (int i = 0; i < options.consumers; ++i) {
        auto consumer = host.addConsumer();
        if (i == 0) {
            consumer->setSampleHandler([&recorder](const backends::inprocess::ReceivedSample& s) {
                recorder.received(s);
            });
        }
        consumers.push_back(std::move(consumer));
    }
    if (options.format == host::media::pixelformat::yuv420v && !consumers.empty()) {
        consumers.front()->setActiveFormatIndex(1);
    }
    for (const auto& consumer : consumers) {
        consumer->start();
    }

    return consumers;
}

// The steady state: from one second in, once start-up (fonts, the first pill) is done.
constexpr std::chrono::seconds kSteadyAfter{1};

// What the companion app did in a run: joined and left the input, and the CPU time when the
// steady state began.
struct AppPlay {
    host::cmio::ClientRef app;
    bool joined = false;
    bool left = false;
    std::optional<double> cpuAtSteady;
};

// When the options' moments fall, from the run's start.
struct AppSchedule {
    const Options& options;
    Clock::time_point wallStart;

    Clock::time_point at(double seconds) const {
        return wallStart +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    // The next moment anything is due after now: the steady mark, the app joining or leaving,
    // its next frame, at the latest the run's end.
    Clock::time_point nextWake(const AppPlay& play, Clock::time_point nextFrame) const {
        Clock::time_point wake = at(options.seconds);
        const auto wakeBy = [&wake](Clock::time_point t) { wake = std::min(wake, t); };
        if (!play.cpuAtSteady) {
            wakeBy(wallStart + kSteadyAfter);
        }
        if (options.appJoin && !play.joined) {
            wakeBy(at(*options.appJoin));
        }
        if (options.appLeave && play.joined && !play.left) {
            wakeBy(at(*options.appLeave));
        }
        if (options.appSend && nextFrame < at(options.appSend->second)) {
            wakeBy(nextFrame);
        }
        return wake;
    }
};

// Plays the companion app as the options say, on an even frame grid, until the run's end.
AppPlay playApp(backends::inprocess::InProcessHost& host, const Options& options,
                Clock::time_point wallStart) {
    const host::media::PixelBufferRef picture = appPicture(options.appColor);
    const auto pictureDescription =
        host::media::VideoFormatDescription::createForImageBuffer(picture.get());
    const auto app = backends::inprocess::makeClient(std::nullopt, "Travenly Cam");
    AppPlay play;
    play.app = app;
    const AppSchedule schedule{options, wallStart};
    const auto end = schedule.at(options.seconds);
    const auto frameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
    auto nextFrame = options.appSend ? schedule.at(options.appSend->first) : end;
    for (;;) {
        const auto now = Clock::now();
        if (!play.cpuAtSteady && now >= wallStart + kSteadyAfter) {
            play.cpuAtSteady = cpuSeconds();
        }
        if (now >= end) {
            break;
        }
        if (options.appJoin && !play.joined && now >= schedule.at(*options.appJoin)) {
            host.joinInput(app);
            play.joined = true;
        }
        if (options.appLeave && play.joined && !play.left &&
            now >= schedule.at(*options.appLeave)) {
            host.leaveInput(app->clientID());
            play.left = true;
        }
        if (options.appSend && now >= nextFrame) {
            if (now < schedule.at(options.appSend->second) && play.joined && !play.left) {
                if (auto frame = appFrame(picture, pictureDescription)) {
                    host.queueFrame(app->clientID(), std::move(frame));
                }
            }
            // On an even grid, not "now + interval"; a frame time already missed is skipped.
            while (nextFrame <= now) {
                nextFrame += frameInterval;
            }
        }
        std::this_thread::sleep_until(schedule.nextWake(play, nextFrame));
    }
    return play;
}

// Lets the camera go: the device queue still runs the stops, and the camera goes once the last
// of them has run, its log lines in before they are written out. The error when it does not.
host::Result<void> letTheCameraGo(std::shared_ptr<provider::ProviderSource> extension) {
    const std::weak_ptr<device::DeviceSource> camera = extension->deviceSource;
    extension.reset();
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (!camera.expired() && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!camera.expired()) {
        return host::failure("the camera did not stop");
    }
    return {};
}

// The run itself: the host, the camera, its consumers and the app, the frames recorded into the
// CSV file; leaves no thread running.
host::Result<void> playAndRecord(const Options& options, CaptureSummary& summary,
                                 std::ofstream& csv, Clock::time_point wallStart) {
    auto host =
        backends::inprocess::InProcessHost::create({.hostThreads = 3, .keepHistory = false});
    auto installation = host->install();
    host->setConsumeAnswer(backends::inprocess::ConsumeAnswer::newestQueued);

    auto extension = provider::ProviderSource::create(nullptr);
    host::cmio::CMIOExtensionProvider::startService(extension->provider);

    const std::uint64_t startNs = host::media::HostClock::nowNs();
    FrameRecorder recorder(options, startNs, csv);
    const auto consumers = startConsumers(*host, options, recorder);
    const AppPlay play = playApp(*host, options, wallStart);
    const auto steadyFrom = wallStart + kSteadyAfter;
    if (play.cpuAtSteady) {
        const double steadySeconds =
            std::chrono::duration<double>(Clock::now() - steadyFrom).count();
        summary.steadyCpuPercent =
            steadySeconds > 0 ? 100.0 * (cpuSeconds() - *play.cpuAtSteady) / steadySeconds : 0;
    }
    for (const auto& consumer : consumers) {
        consumer->stop();
    }
    if (play.joined && !play.left) {
        host->leaveInput(play.app->clientID());
    }
    // Let the host threads hand the device what they still have, then stop them, so that no
    // host call reaches the camera while it is let go.
    host->settle();
    host->stopService();
    recorder.finish();

    summary.framesReceived = recorder.frames();
    summary.appFramesReceived = recorder.appFrames();
    summary.appLatencyMedianMs = percentile(recorder.appLatenciesNs(), 0.5);
    summary.appLatencyP99Ms = percentile(recorder.appLatenciesNs(), 0.99);
    for (auto& consumer : consumers) {
        consumer->setSampleHandler(nullptr);
    }
    const host::Result<void> stopped = letTheCameraGo(std::move(extension));
    if (!recorder.error().empty()) {
        return host::failure(recorder.error());
    }
    return stopped;
}

}  // namespace

host::Result<void> runCapture(const Options& options, CaptureSummary& summary) {
    std::error_code ec;
    std::filesystem::create_directories(options.outDir, ec);
    std::ofstream csv(options.outDir + "/frames.csv");
    std::ofstream logFile(options.outDir + "/log.txt");
    if (ec || !csv || !logFile) {
        return host::failure("cannot write into " + options.outDir);
    }
    csv << "index,host_time_ns,format,width,height,c0,c1,c2,c3\n";

    auto log = std::make_shared<host::log::CaptureSink>();
    host::log::installSink(log);
    const double cpuAtStart = cpuSeconds();
    const auto wallStart = Clock::now();
    const host::Result<void> played = playAndRecord(options, summary, csv, wallStart);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    summary.seconds = wall;
    summary.cpuPercent = wall > 0 ? 100.0 * (cpuSeconds() - cpuAtStart) / wall : 0;

    for (const auto& record : log->records()) {
        logFile << host::log::levelName(record.level) << ' ' << record.message << '\n';
    }
    host::log::installSink(nullptr);
    if (!logFile || !csv.flush()) {
        return host::failure("cannot write into " + options.outDir);
    }
    return played;
}

}  // namespace capture
