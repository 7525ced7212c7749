#pragma once

#include "host/log/Logger.h"

namespace host::log {

// The one logger every part of the extension writes through: subsystem the product identifier,
// category "Extension". Made on first use, safely from any thread.
const Logger& extensionLogger();

}  // namespace host::log
