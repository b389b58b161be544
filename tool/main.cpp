// kq-audio: one run, one command, named by the first argument.
#include "capture/capture.h"
#include "commands/commands.h"
#include "help.h"
#include "output.h"

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace {

// What a command does when it is given fewer arguments than it needs.
enum class TooFew {
  NoTest,         // the command needs no operand
  Usage,          // usage failure with the row's message
  UsageToStderr,  // the same, on standard error: capture's standard output is the stream
  JsonError,      // JSON failure {"ok":false,"error":<message>}
  JsonBare,       // JSON failure {"ok":false}
  Silent,         // exit status 2, nothing printed
};

struct Command {
  std::string_view word;
  std::size_t fewestArgs;  // counting the program path and the command word
  TooFew tooFew;
  std::string_view message;
  void (*run)();  // null while the command's code is not part of this build
};

// Compared in this order; the first equal word wins.
constexpr Command kCommands[] = {
    {"list", 2, TooFew::NoTest, {}, runList},
    {"multiout", 4, TooFew::Usage, "need name + at least 1 device uid", runMultiout},
    {"aggregate", 4, TooFew::Usage, "need name + at least 1 device uid", runAggregate},
    {"clients", 3, TooFew::JsonError, kDeviceNotFound, runClients},
    {"inspect", 3, TooFew::JsonBare, {}, runInspect},
    {"remove", 3, TooFew::Silent, {}, runRemove},
    {"default", 2, TooFew::NoTest, {}, runDefault},
    {"rate", 3, TooFew::JsonError, kDeviceNotFound, runRate},
    {"capture", 4, TooFew::UsageToStderr, "need device + channel count", captureCommand},
};

constexpr std::string_view kUsage =
    "usage: kq-audio list | multiout <name> <uidA> <uidB> [...] | remove <uid> | "
    "capture <name|uid> <channels> [frames]";

[[noreturn]] void tooFewArguments(const Command &command) {
  switch (command.tooFew) {
    case TooFew::Usage:
      usageFailure(command.message);
    case TooFew::UsageToStderr:
      stderrUsageFailure(command.message);
    case TooFew::JsonError:
      jsonFailure(errorLine(command.message));
    case TooFew::JsonBare:
      jsonFailure(bareFailureLine());
    case TooFew::Silent:
    case TooFew::NoTest:
      break;
  }
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  args.assign(argv, argv + argc);
  if (args.size() < 2) usageFailure(kUsage);

  for (const Command &command : kCommands) {
    if (args[1] != command.word) continue;
    if (args.size() < command.fewestArgs) tooFewArguments(command);
    if (command.run == nullptr) break;
    command.run();
    return 0;
  }
  // Not one of the command table's words, so it never shadows a command.
  if (isHelpWord(args[1])) {
    runHelp();
    return 0;
  }
  usageFailure("unknown command");
}
