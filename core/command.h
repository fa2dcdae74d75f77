// The console scripts that run a module's self-check: what their arguments ask for. The module's
// program stays as written; its command answers -h/--help with a short usage and refuses arguments
// it does not know as argparse does, before the program runs. Used by each such module's bind.cpp
// (through bind/command.h).
#pragma once

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core {

// Where a command writes: lines for standard output and for standard error (UTF-8).
class CommandConsole {
 public:
  virtual ~CommandConsole() = default;
  virtual void out(std::string_view line) = 0;
  virtual void err(std::string_view line) = 0;
};

// What -h/--help prints: the title, the two ways to run the command, then any notes.
struct CommandUsage {
  std::string command;             // the installed name
  std::string title;               // first line
  std::string runs;                // what the command does without arguments
  std::vector<std::string> notes;  // lines after the usage (what it fetches, and where)
};

// The exit status of a command whose reader of standard output went away (`| head -1`): that of
// one a closed pipe ended (128 + SIGPIPE), said nowhere, as a shell's own commands end. Every
// console script that prints ends so (bind/command.h, quiet_in_a_closed_pipe).
inline constexpr int kClosedPipeStatus = 128 + SIGPIPE;

// A failure the command reports as one line on standard error, "<command>: <what()>", status 1.
struct CommandFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::string> usage_lines(const CommandUsage& usage);

// Without arguments runs `run` (status 0 when it returns; CommandFailed is status 1, any other
// exception goes on to the caller). -h, --help (or a prefix of it from "--h", as argparse takes)
// anywhere before "--" prints the usage, status 0. Anything else prints argparse's usage error on
// standard error, status 2.
int self_check_command(const std::vector<std::string>& args, const CommandUsage& usage, CommandConsole& console,
                       const std::function<void()>& run);

}  // namespace vesk::core
