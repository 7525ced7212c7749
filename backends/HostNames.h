#pragma once

// The backends are built on the platform API in host/; they name its parts as host's own code
// does.
namespace host {
namespace cli {}
namespace cmio {}
namespace core {}
namespace dispatch {}
namespace log {}
namespace media {}
namespace notify {}
namespace services {}
namespace settings {}
namespace transfer {}
}  // namespace host

namespace backends {
namespace cli = host::cli;
namespace cmio = host::cmio;
namespace core = host::core;
namespace dispatch = host::dispatch;
namespace log = host::log;
namespace media = host::media;
namespace notify = host::notify;
namespace services = host::services;
namespace settings = host::settings;
namespace transfer = host::transfer;
}  // namespace backends
