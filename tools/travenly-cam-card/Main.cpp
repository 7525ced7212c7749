// travenly-cam-card --message open-app|switching --time SECONDS --out FILE.png [--size WxH]
#include <string>
#include <vector>

#include "CardCommand.h"

int main(int argc, char** argv) {
    return card::run(std::vector<std::string>(argv + 1, argv + argc));
}
