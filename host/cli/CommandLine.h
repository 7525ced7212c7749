#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace host::cli {

// The command line of every program of the project, read the way GNU programs read theirs
// (getopt_long): --name=value and --name value alike, an unambiguous prefix of a long name, short
// options, options and operands in any order, and "--" before operands that start with a dash.
// --help (-h) and --version (-V) are known to every program.
struct Option {
    const char* name;         // the long name, without the dashes
    bool takesValue = false;  // --name VALUE
    char shortName = 0;       // -c, or 0 for none
};

struct Parsed {
    // Each option given, by its long name, with its value (empty for one that takes none), in
    // the order given.
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
    bool help = false;
    bool version = false;
    // What is wrong with the command line, one line naming the option; empty when nothing is.
    std::string error;

    // The value of the last time the option was given, or none.
    std::optional<std::string> last(const std::string& name) const;
    // How many times the option was given.
    std::size_t count(const std::string& name) const;
};

// Where the options end: anywhere (operands and options mixed, as most programs take them), or
// at the first operand, after which every word is an operand (a program that runs another
// with that one's own arguments).
enum class Operands { anywhere, endOptions };

// Reads the arguments (without the program's name). Any thread; calls are serialised, since
// getopt_long keeps its state in globals.
Parsed parse(const std::vector<std::string>& arguments, std::span<const Option> options,
             Operands operands = Operands::anywhere);

// What every program does before its own work: --help prints `help` on standard output, and
// --version "PROGRAM VERSION", both with status 0; an error prints "PROGRAM: ERROR" and
// "Try 'PROGRAM --help'." on standard error with status 2. None when the program goes on.
std::optional<int> standardAnswer(const char* program, const Parsed& parsed,
                                  const std::string& help);

// The --help and --version answers alone, for a program whose own parse already carries them:
// status 0 once printed, none when neither was asked for.
std::optional<int> helpOrVersion(const char* program, bool help, bool version,
                                 const std::string& text);

// An error the program finds in what it was given (a bad value), said as standardAnswer says
// errors; the status, 2.
int usageError(const char* program, const std::string& message);

}  // namespace host::cli
