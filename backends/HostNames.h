#pragma once

// The backends are built on the platform API in host/; they name its parts as host's own code
// does.
namespace host {
namespace cmio {}
namespace core {}
namespace dispatch {}
namespace log {}
namespace media {}
namespace settings {}
namespace transfer {}
}  // namespace host

namespace backends {
namespace cmio = host::cmio;
namespace core = host::core;
namespace dispatch = host::dispatch;
namespace log = host::log;
namespace media = host::media;
namespace settings = host::settings;
namespace transfer = host::transfer;
}  // namespace backends
