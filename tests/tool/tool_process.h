// Running the built kq-audio as a child process against a system file.
#ifndef KQ_AUDIO_TESTS_TOOL_PROCESS_H
#define KQ_AUDIO_TESTS_TOOL_PROCESS_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

struct ToolRun {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
  int status = -1;  // exit status; 128 + signal number when killed by a signal
};

// Runs kq-audio with `arguments` after the program path and SIMAUDIO_SYSTEM_FILE
// set to `systemFile` (the rest of the environment is inherited, sanitizer
// options included).
ToolRun runTool(const std::vector<std::string> &arguments, const std::filesystem::path &systemFile);

// Starts kq-audio with `arguments`, its environment as runTool sets it,
// standard input /dev/null and standard output and error onto `outFd` and
// `errFd` (which the caller keeps and closes). posix_spawn's status: 0 with
// `*pid` the child, else an errno value.
int spawnTool(const std::vector<std::string> &arguments, const std::filesystem::path &systemFile, int outFd, int errFd,
              pid_t *pid);

// runTool for another program of the simulated machine.
ToolRun runProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                   const std::filesystem::path &systemFile);

// spawnTool for another program of the simulated machine.
int spawnProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                 const std::filesystem::path &systemFile, int outFd, int errFd, pid_t *pid);

// A checked-in system file of tests/fixtures/tool.
std::filesystem::path fixture(const std::string &name);

// A fresh directory, removed when the value goes away; for runs that write back.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::filesystem::path path;
};

// Copies a fixture into the scratch directory and returns the copy's path.
std::filesystem::path copyFixture(const ScratchDir &dir, const std::string &name);

// Writes `text` as a system file named `name` in the scratch directory.
std::filesystem::path writeSystemFile(const ScratchDir &dir, const std::string &name, const std::string &text);

std::string readFile(const std::filesystem::path &path);

// "[a b c]" with each argument quoted, for failure messages.
std::string describe(const std::vector<std::string> &arguments);

// Every command but capture leaves standard error empty; checks all three streams.
inline void expectAnswer(const ToolRun &run, const std::string &out, int status) {
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, status);
}

#endif
