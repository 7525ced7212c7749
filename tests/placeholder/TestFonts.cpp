// Points fontconfig at the tests' configuration before anything lays out text.
#include <cstdlib>

namespace {

const bool configured = [] {
    return ::setenv("FONTCONFIG_FILE", TRAVENLY_TEST_FONTS_CONF, 1) == 0;
}();

}  // namespace
