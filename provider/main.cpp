// travenly-cam-extension: publishes the camera "Travenly Cam" and serves it until terminated.
#include "provider/Extension.h"

int main() {
    provider::startExtension();
    provider::runMainLoop();
}
