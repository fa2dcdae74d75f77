// The console scripts of the self-checks: sys.argv's arguments go through
// core::self_check_command, its lines are printed with print() (complaints to sys.stderr), and the
// status is returned for the script's sys.exit. Each such module binds one entry over this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "core/command.h"

namespace vesk::bind {

inline int run_command(const core::CommandUsage& usage, const std::function<void()>& run) {
  struct Printed final : core::CommandConsole {
    py::object print = py::module_::import("builtins").attr("print");
    void out(std::string_view line) override { print(str(line)); }
    void err(std::string_view line) override {
      print(str(line), py::arg("file") = py::module_::import("sys").attr("stderr"));
    }
  } console;
  py::list argv = py::module_::import("sys").attr("argv");
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(utf8(argv[i]));
  return core::self_check_command(args, usage, console, run);
}

}  // namespace vesk::bind
