// Times how soon a freshly started extension has both of its nodes ready on PipeWire: connected
// to the daemon before the process starts, it starts the program, notes when each node appears in
// the registry and when its state first leaves "creating" (the node can then be linked), stops
// the program, waits until both nodes are gone, and does it again. Prints one line a run and the
// minimum, median and maximum of each figure, in milliseconds from the process's start.
//
//   travenly-pw-startup-probe --runs N PROGRAM [ARGUMENTS...]
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Compared exactly with each node's node.name, so these two have to match what the started program
// publishes; with any other name the slots stay empty and the run ends as not ready.
constexpr const char* outputName = "travenly-cam-output";
constexpr const char* inputName = "travenly-cam-input";

// The monotonic clock, so that setting the wall clock during a run can't distort the differences.
std::uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// One of the two nodes in the current run. Guarded by the loop's lock.
struct Watched {
    // onNodeInfo is handed only its Watched, so the node carries the loop it has to signal.
    // onGlobal fills this in at each appearance, because onGlobalRemove resets the whole struct.
    pw_thread_loop* loop = nullptr;
    // SPA_ID_INVALID marks the slot as free.
    std::uint32_t id = SPA_ID_INVALID;
    std::uint64_t seenNs = 0;   // its global arrived
    std::uint64_t readyNs = 0;  // its state left "creating"
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
};

// Shared between main and the loop's thread: the callbacks fill it in and signal, main reads it
// with the lock held and sleeps in waitFor in between.
struct Probe {
    pw_thread_loop* loop = nullptr;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    Watched nodes[2];  // output, input
};

// Info can arrive many times for one node, so a non-zero readyNs keeps the first time. An error
// doesn't count as ready: a node that stays in it lets the run reach its deadline.
void onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<Watched*>(data);
    if (node->readyNs == 0 && info->state != PW_NODE_STATE_CREATING &&
        info->state != PW_NODE_STATE_ERROR) {
        node->readyNs = nowNs();
        pw_thread_loop_signal(node->loop, false);
    }
}

Probe* probeOf(void* data) {
    return static_cast<Probe*>(data);
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props) {
    Probe& p = *probeOf(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) {
        return;
    }
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (name == nullptr) {
        return;
    }
    Watched* node = std::strcmp(name, outputName) == 0  ? &p.nodes[0]
                    : std::strcmp(name, inputName) == 0 ? &p.nodes[1]
                                                        : nullptr;
    // The first node of a name keeps its slot until it is removed. This also protects the hook
    // inside the slot from being registered a second time while it is in use.
    if (node == nullptr || node->id != SPA_ID_INVALID) {
        return;
    }
    node->loop = p.loop;
    node->id = id;
    // Taken before the bind, so the figure doesn't include the work of binding.
    node->seenNs = nowNs();
    // Static, because the listener keeps a pointer to this table for as long as it is registered.
    static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = onNodeInfo;
        return e;
    }();
    // The registry announces a node with its properties but not its state; only a bound proxy
    // delivers the info events that onNodeInfo waits for.
    node->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(p.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy != nullptr) {
        pw_proxy_add_object_listener(node->proxy, &node->listener, &events, node);
    }
    pw_thread_loop_signal(p.loop, false);
}

void onGlobalRemove(void* data, std::uint32_t id) {
    Probe& p = *probeOf(data);
    for (Watched& node : p.nodes) {
        if (node.id == id) {
            if (node.proxy != nullptr) {
                // The hook is a link in the proxy's listener list and lives inside this struct, so
                // it must be taken out before the proxy goes and before the reset below wipes it.
                spa_hook_remove(&node.listener);
                pw_proxy_destroy(node.proxy);
            }
            node = Watched{};
        }
    }
    pw_thread_loop_signal(p.loop, false);
}

// Waits on the loop (its lock held) until the condition holds or the deadline passes.
template <typename Condition>
bool waitFor(Probe& p, std::uint64_t deadlineNs, Condition condition) {
    // A signal says only that something changed, perhaps the other node or an unrelated removal,
    // so the condition is tested again after each wake-up. It is tested before the clock: if it
    // already holds, a passed deadline doesn't matter.
    while (!condition()) {
        const std::uint64_t now = nowNs();
        if (now >= deadlineNs) {
            return false;
        }
        timespec until{};
        // Turns the time left into the absolute time the wait expects: 2 s into a 5 s deadline, it
        // waits 3 s at most. The wait gives up the lock while it sleeps, which is what lets the
        // callbacks run.
        pw_thread_loop_get_time(p.loop, &until, static_cast<int64_t>(deadlineNs - now));
        pw_thread_loop_timed_wait_full(p.loop, &until);
    }
    return true;
}

struct Summary {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    void print(const char* name) {
        if (values.empty()) {
            std::printf("%s none\n", name);
            return;
        }
        // Sorted, the ends are the minimum and maximum. The median is the element at size / 2: of
        // 20 runs values[10], the upper of the two middle ones; of 3 runs values[1].
        std::sort(values.begin(), values.end());
        std::printf("%s min %.1f median %.1f max %.1f (%zu runs)\n", name, values.front(),
                    values[values.size() / 2], values.back(), values.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::atoi(argv[2]);
        first = 3;
    }
    // atoi gives 0 for text that is no number, so that ends here as well.
    if (first >= argc || runs < 1) {
        std::fprintf(stderr, "usage: %s --runs N PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    Probe p;
    p.loop = pw_thread_loop_new("startup-probe", nullptr);
    pw_context* context = pw_context_new(pw_thread_loop_get_loop(p.loop), nullptr, 0);
    // Locked before the thread starts, so callbacks can't touch the probe until main lets go of
    // the lock, first of all inside waitFor.
    pw_thread_loop_lock(p.loop);
    pw_thread_loop_start(p.loop);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        pw_thread_loop_unlock(p.loop);
        std::fprintf(stderr, "no PipeWire daemon\n");
        return 2;
    }
    p.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = onGlobal;
        e.global_remove = onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(p.registry, &p.registryListener, &registryEvents, &p);

    auto bothGone = [&] {
        return p.nodes[0].id == SPA_ID_INVALID && p.nodes[1].id == SPA_ID_INVALID;
    };
    if (!waitFor(p, nowNs() + 2'000'000'000u, bothGone)) {
        pw_thread_loop_unlock(p.loop);
        std::fprintf(stderr, "the camera's nodes are already published: stop that process first\n");
        return 2;
    }

    Summary output, input, both, ready;
    int failures = 0;
    for (int run = 1; run <= runs; ++run) {
        pid_t pid = -1;
        const std::uint64_t startNs = nowNs();
        // posix_spawn doesn't search PATH, so PROGRAM has to be a path. argv + first begins with
        // the program itself, which becomes its argv[0], and ends with the null that closes argv.
        if (posix_spawn(&pid, argv[first], nullptr, nullptr, argv + first, environ) != 0) {
            pw_thread_loop_unlock(p.loop);
            std::fprintf(stderr, "could not start %s\n", argv[first]);
            return 2;
        }
        const bool up = waitFor(p, startNs + 5'000'000'000u,
                                [&] { return p.nodes[0].readyNs != 0 && p.nodes[1].readyNs != 0; });
        // For example, a start at 1,000,000,000 ns and a node seen at 1,012,500,000 ns give 12.5.
        auto ms = [&](std::uint64_t ns) { return static_cast<double>(ns - startNs) / 1e6; };
        if (up) {
            const double o = ms(p.nodes[0].seenNs);
            const double i = ms(p.nodes[1].seenNs);
            const double r = ms(std::max(p.nodes[0].readyNs, p.nodes[1].readyNs));
            output.add(o);
            input.add(i);
            both.add(std::max(o, i));
            ready.add(r);
            std::printf("run %d output-node %.1f input-node %.1f both-ready %.1f\n", run, o, i, r);
        } else {
            ++failures;
            std::printf("run %d nodes-not-ready\n", run);
        }
        std::fflush(stdout);
        // Sent before waitpid: until it is reaped, even a child that has already exited keeps its
        // pid, so the signal can't reach another process.
        kill(pid, SIGTERM);
        // waitpid blocks, so the lock is released meanwhile and the loop's thread can handle the
        // removals as they come.
        pw_thread_loop_unlock(p.loop);
        int status = 0;
        waitpid(pid, &status, 0);
        pw_thread_loop_lock(p.loop);
        // A slot still taken by the old node would make onGlobal ignore the new one in the next
        // run.
        if (!waitFor(p, nowNs() + 5'000'000'000u, bothGone)) {
            std::printf("run %d nodes-not-removed\n", run);
            break;
        }
    }
    pw_thread_loop_unlock(p.loop);

    output.print("output-node-ms");
    input.print("input-node-ms");
    both.print("both-nodes-ms");
    ready.print("both-ready-ms");
    std::printf("failed-runs %d\n", failures);

    // Stopping joins the loop's thread, which needs the lock to finish, so main must have released
    // it. From here on nothing runs beside main, and the cleanup needs no lock.
    pw_thread_loop_stop(p.loop);
    for (Watched& node : p.nodes) {
        if (node.proxy != nullptr) {
            spa_hook_remove(&node.listener);
            pw_proxy_destroy(node.proxy);
        }
    }
    // Taken down in the reverse order of creation: the registry's proxy before its connection, the
    // connection before the context, the context before the loop.
    spa_hook_remove(&p.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(p.registry));
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_thread_loop_destroy(p.loop);
    pw_deinit();
    return failures == 0 ? 0 : 1;
}
