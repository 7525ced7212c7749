// Floods the session bus with one notification, as any process of the user can: sends the
// signal N times as fast as the bus takes it, then prints "sent N failed F".
//
//   travenly-test-bus-flood NAME N
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/services/SessionBusCenter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME N\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::string interfaceName = host::services::notifyInterfaceName();
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        if (sd_bus_emit_signal(bus, "/", interfaceName.c_str(), "Posted", "s", argv[1]) < 0) {
            ++failed;
        }
        while (sd_bus_process(bus, nullptr) > 0) {
        }
    }
    sd_bus_flush(bus);
    std::printf("sent %ld failed %ld\n", count, failed);
    sd_bus_flush_close_unref(bus);
    return 0;
}
