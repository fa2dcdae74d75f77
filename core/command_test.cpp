// The self-check commands' arguments: help, argparse's usage error, the program's own run and its
// one-line failure.
#include "core/command.h"

#include <gtest/gtest.h>

namespace {

using vesk::core::CommandUsage;

// Keeps every line in the order written, standard output and standard error apart, so a case can
// compare the whole of each stream.
struct Recording final : vesk::core::CommandConsole {
  std::vector<std::string> out_lines, err_lines;
  void out(std::string_view line) override { out_lines.emplace_back(line); }
  void err(std::string_view line) override { err_lines.emplace_back(line); }
};

const CommandUsage kUsage{"vesk-x-check", "X \xE2\x80\x94 self-test", "Run the checks", {"Notes here."}};
// The help that usage_lines builds for kUsage: the column is max(12, 19) + 4 = 23, so
// "vesk-x-check" (12 characters) gets 11 spaces before its text and "vesk-x-check --help" (19
// characters) gets 4.
const std::vector<std::string> kHelp{"X \xE2\x80\x94 self-test", "  vesk-x-check           Run the checks",
                                     "  vesk-x-check --help    Show this help (also -h)", "Notes here."};

}  // namespace

TEST(SelfCheckCommand, ArgumentsDecideBetweenHelpRefusalAndTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool ran;
    std::vector<std::string> out, err;
  };
  const std::vector<std::string> refused{"usage: vesk-x-check [-h]",
                                         "vesk-x-check: error: unrecognized arguments: --bogus x"};
  // "--he" counts as help because it is at least three characters long and a prefix of "--help".
  // "-" is too short to count, and "--HELP" fails because the match is case-sensitive. "-h" after
  // "--" is an ordinary argument, but help given after an unknown argument still wins.
  const Case cases[] = {
      {"no arguments", {}, 0, true, {}, {}},
      {"only the end of options", {"--"}, 0, true, {}, {}},
      {"short help", {"-h"}, 0, false, kHelp, {}},
      {"long help", {"--help"}, 0, false, kHelp, {}},
      {"abbreviated help", {"--he"}, 0, false, kHelp, {}},
      {"help after an unknown argument", {"x", "-h"}, 0, false, kHelp, {}},
      {"unknown arguments", {"--bogus", "x"}, 2, false, {}, refused},
      {"help after the end of options", {"--", "-h"}, 2, false, {},
       {"usage: vesk-x-check [-h]", "vesk-x-check: error: unrecognized arguments: -h"}},
      {"a dash alone", {"-"}, 2, false, {}, {"usage: vesk-x-check [-h]", "vesk-x-check: error: unrecognized arguments: -"}},
      {"help in another case", {"--HELP"}, 2, false, {},
       {"usage: vesk-x-check [-h]", "vesk-x-check: error: unrecognized arguments: --HELP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording console;
    bool ran = false;
    // `ran` shows whether the program was reached, so the help and refusal cases prove that `run`
    // was never called.
    EXPECT_EQ(vesk::core::self_check_command(c.args, kUsage, console, [&] { ran = true; }), c.status);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(console.out_lines, c.out);
    EXPECT_EQ(console.err_lines, c.err);
  }
}

// Only CommandFailed becomes status 1 with a single "<command>: <what>" line; any other exception
// leaves self_check_command as it is.
TEST(SelfCheckCommand, AFailureItReportsIsOneLineAndOthersGoOn) {
  Recording console;
  EXPECT_EQ(vesk::core::self_check_command({}, kUsage, console,
                                           [] { throw vesk::core::CommandFailed("could not fetch it"); }),
            1);
  EXPECT_EQ(console.err_lines, std::vector<std::string>{"vesk-x-check: could not fetch it"});
  EXPECT_THROW(vesk::core::self_check_command({}, kUsage, console, [] { throw std::runtime_error("other"); }),
               std::runtime_error);
}
