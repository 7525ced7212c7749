/*
 * Finds the feed's key file and turns its [feed] group into a Config. The path from configPath
 * goes to readConfig, which hands the source text to parseSource, the parser also used for
 * --source, and then sets the mirror flag on the result. Trouble is returned as text in
 * Config::error, prefixed with the path.
 */
#include "tools/travenly-cam-feed/FeedConfig.h"

#include <glib.h>

#include <memory>

namespace feed {
namespace {

struct KeyFileRelease {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct ErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

std::string configPath(const char* configHome, const char* home) {
    // A relative or empty value counts as unset, so the path never depends on the working
    // directory.
    if (configHome != nullptr && configHome[0] == '/') {
        return std::string(configHome) + "/travenly-cam/feed.conf";
    }
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config/travenly-cam/feed.conf";
    }
    return {};
}

Config readConfig(const std::string& path) {
    Config config;
    if (path.empty()) {
        return config;
    }
    std::unique_ptr<GKeyFile, KeyFileRelease> file(g_key_file_new());
    GError* raw = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &raw)) {
        std::unique_ptr<GError, ErrorRelease> error(raw);
        if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            config.error = path + ": " + error->message;
        }
        return config;
    }
    char* spec = g_key_file_get_string(file.get(), "feed", "source", nullptr);
    // Without a source the mirror key is not even read, so a bad value there goes unreported.
    if (spec == nullptr) {
        return config;
    }
    const std::string text = spec;
    g_free(spec);
    auto source = parseSource(text);
    if (!source) {
        config.error = path + ": " + source.error().message;
        return config;
    }
    config.source = std::move(source).value();
    GError* mirrorError = nullptr;
    // FALSE comes back both for "false" and for a failure, so only the error tells them apart.
    const gboolean mirror = g_key_file_get_boolean(file.get(), "feed", "mirror", &mirrorError);
    if (mirrorError != nullptr) {
        std::unique_ptr<GError, ErrorRelease> error(mirrorError);
        if (!g_error_matches(error.get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
            config.error = path + ": mirror: " + error->message;
            // Drops the source already parsed, so an error never comes with a usable source.
            config.source.reset();
            return config;
        }
    } else {
        config.source->mirror = mirror != FALSE;
    }
    return config;
}

}  // namespace feed
