#include "host/cli/CommandLine.h"

#include <getopt.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "host/BuildSettings.h"

namespace host::cli {
namespace {

constexpr int kHelp = 'h';
constexpr int kVersion = 'V';
// Long options without a short name are returned as this plus their index.
constexpr int kLongOnly = 0x10000;

std::mutex& getoptLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::optional<std::string> Parsed::last(const std::string& name) const {
    std::optional<std::string> value;
    for (const auto& [given, text] : options) {
        if (given == name) {
            value = text;
        }
    }
    return value;
}

std::size_t Parsed::count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& entry : options) {
        n += entry.first == name ? 1 : 0;
    }
    return n;
}

namespace {

// What getopt_long is given: the long options and the short ones.
struct GetoptTable {
    std::vector<option> longOptions;
    std::string shortOptions;
};

GetoptTable tableOf(std::span<const Option> options, Operands operands) {
    GetoptTable table;
    // '+' first: stop at the first operand; then ':', so that a missing value is told apart from
    // an unknown option.
    table.shortOptions = operands == Operands::endOptions ? "+:hV" : ":hV";
    for (std::size_t i = 0; i < options.size(); ++i) {
        const Option& spec = options[i];
        const int value = spec.shortName != 0 ? spec.shortName : kLongOnly + static_cast<int>(i);
        table.longOptions.push_back(
            {spec.name, spec.takesValue ? required_argument : no_argument, nullptr, value});
        if (spec.shortName != 0) {
            table.shortOptions += spec.shortName;
            if (spec.takesValue) {
                table.shortOptions += ':';
            }
        }
    }
    table.longOptions.push_back({"help", no_argument, nullptr, kHelp});
    table.longOptions.push_back({"version", no_argument, nullptr, kVersion});
    table.longOptions.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Why getopt_long refused the element it read last (`got` is '?' or ':').
std::string refusalOf(int got, const char* element, const std::vector<option>& table) {
    // A long option is named as written; a short one may sit in a cluster ("-hx").
    const std::string written = element;
    const bool isLong = written.rfind("--", 0) == 0;
    const std::string named = isLong ? written.substr(0, written.find('='))
                                     : std::string("-") + static_cast<char>(optopt);
    if (got == ':') {
        return "option '" + named + "' needs a value";
    }
    if (isLong && written.find('=') != std::string::npos && optopt != 0) {
        return "option '" + named + "' takes no value";
    }
    if (isLong && optopt == 0) {
        // getopt_long says the same of a prefix of two names as of no name.
        const std::string stem = named.substr(2);
        std::size_t matches = 0;
        for (const option& entry : table) {
            matches +=
                entry.name != nullptr && std::string_view(entry.name).substr(0, stem.size()) == stem
                    ? 1
                    : 0;
        }
        if (matches > 1) {
            return "option '" + named + "' is ambiguous";
        }
    }
    return "unknown option '" + named + "'";
}

// The option getopt_long answered with `got`; none for one it does not know.
const Option* optionOf(int got, std::span<const Option> options) {
    if (got >= kLongOnly) {
        return &options[static_cast<std::size_t>(got - kLongOnly)];
    }
    const Option* spec = nullptr;
    for (const Option& candidate : options) {
        if (candidate.shortName == got) {
            spec = &candidate;
        }
    }
    return spec;
}

}  // namespace

Parsed parse(const std::vector<std::string>& arguments, std::span<const Option> options,
             Operands operands) {
    const GetoptTable table = tableOf(options, operands);
    // getopt_long may permute its argv, so it works on copies.
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.emplace_back("program");
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Parsed parsed;
    std::lock_guard guard(getoptLock());
    optind = 0;  // GNU: start afresh, whatever an earlier parse left
    opterr = 0;
    for (;;) {
        int index = -1;
        const int got = getopt_long(argc, argv.data(), table.shortOptions.c_str(),
                                    table.longOptions.data(), &index);
        if (got == -1) {
            break;
        }
        if (got == '?' || got == ':') {
            parsed.error = refusalOf(got, argv[optind - 1], table.longOptions);
            return parsed;
        }
        if (got == kHelp) {
            parsed.help = true;
        } else if (got == kVersion) {
            parsed.version = true;
        } else if (const Option* spec = optionOf(got, options)) {
            parsed.options.emplace_back(spec->name, optarg != nullptr ? optarg : "");
        }
    }
    for (int i = optind; i < argc; ++i) {
        parsed.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    return parsed;
}

std::optional<int> standardAnswer(const char* program, const Parsed& parsed,
                                  const std::string& help) {
    if (!parsed.error.empty()) {
        return usageError(program, parsed.error);
    }
    return helpOrVersion(program, parsed.help, parsed.version, help);
}

std::optional<int> helpOrVersion(const char* program, bool help, bool version,
                                 const std::string& text) {
    if (help) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (version) {
        std::printf("%s %s\n", program, settings::version);
        return 0;
    }
    return std::nullopt;
}

int usageError(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
    return 2;
}

}  // namespace host::cli
