// The console scripts: how each ends when the reader of its standard output went away, and the
// self-checks' commands over core::self_check_command, whose lines are printed with print()
// (complaints to sys.stderr) and whose status is returned for the script's sys.exit. Each such
// module binds one entry over run_command; a console script of its own (vesk-readers) runs its
// command line through quiet_in_a_closed_pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "core/command.h"

namespace vesk::bind {

// run()'s exit status, standard output flushed after it (a pipe's buffer is written there, and
// may fail there); when the reader went away meanwhile (a BrokenPipeError at any print or at the
// flush), core::kClosedPipeStatus and no traceback. Standard output then becomes the null device,
// so the interpreter's flush at exit does not fail again on what is still buffered.
inline int quiet_in_a_closed_pipe(const std::function<int()>& run) {
  py::module_ sys = py::module_::import("sys");
  try {
    const int status = run();
    py::object out = sys.attr("stdout");
    if (!out.is_none()) out.attr("flush")();
    return status;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_BrokenPipeError)) throw;
  }
  py::module_ os = py::module_::import("os");
  os.attr("dup2")(os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY")),
                  sys.attr("stdout").attr("fileno")());
  return core::kClosedPipeStatus;
}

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
  return quiet_in_a_closed_pipe([&] { return core::self_check_command(args, usage, console, run); });
}

}  // namespace vesk::bind
