// travenly-cam-extension: publishes the camera "Travenly Cam" and serves it until terminated.
#include "host/linux/SystemServices.h"
#include "provider/Extension.h"

int main() {
    // The session bus carries the notifications, and the journal the log, where they exist.
    host::services::installSystemServices();
    provider::startExtension();
    provider::runMainLoop();
}
