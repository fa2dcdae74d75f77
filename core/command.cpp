// Argument handling of the self-check commands (core/command.h).
#include "core/command.h"

#include <algorithm>

namespace vesk::core {

namespace {

bool asks_for_help(std::string_view arg) {
  constexpr std::string_view kHelp = "--help";
  return arg == "-h" || (arg.size() >= 3 && kHelp.starts_with(arg));
}

}  // namespace

std::vector<std::string> usage_lines(const CommandUsage& usage) {
  const std::string run = usage.command, help = usage.command + " --help";
  const size_t column = std::max(run.size(), help.size()) + 4;
  auto row = [&](const std::string& how, std::string_view what) {
    return "  " + how + std::string(column - how.size(), ' ') + std::string(what);
  };
  std::vector<std::string> lines{usage.title, row(run, usage.runs), row(help, "Show this help (also -h)")};
  lines.insert(lines.end(), usage.notes.begin(), usage.notes.end());
  return lines;
}

int self_check_command(const std::vector<std::string>& args, const CommandUsage& usage, CommandConsole& console,
                       const std::function<void()>& run) {
  // argparse's reading: help wins wherever it stands among the options; the first "--" ends them
  // and is dropped; whatever else is there is an argument the command does not take.
  std::string unknown;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (options && asks_for_help(arg)) {
      for (const std::string& line : usage_lines(usage)) console.out(line);
      return 0;
    }
    unknown += (unknown.empty() ? "" : " ") + arg;
  }
  if (!unknown.empty()) {
    console.err("usage: " + usage.command + " [-h]");
    console.err(usage.command + ": error: unrecognized arguments: " + unknown);
    return 2;
  }
  try {
    run();
  } catch (const CommandFailed& e) {
    console.err(usage.command + ": " + e.what());
    return 1;
  }
  return 0;
}

}  // namespace vesk::core
