/*
 * Starts programs of the simulated machine as child processes, each with SIMAUDIO_SYSTEM_FILE
 * naming a given system file, and collects their output and exit status. spawnProgram builds the
 * argument vector and environment, with standard input on /dev/null and standard output and error
 * on the caller's descriptors. runProgram hands it the write ends of two pipes, reads both pipes
 * to their end with drain, then waits for the child. The remaining helpers make a scratch
 * directory that removes itself and put fixtures or written system files into it.
 */
#include "tool_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char kSystemFileVariable[] = "SIMAUDIO_SYSTEM_FILE";

// errno is read when the message is built, so a caller with an error code from elsewhere stores it
// in errno first.
[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads both pipes to their end together, so a child that fills one never blocks.
void drain(int outFd, int errFd, std::string &out, std::string &err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string *sinks[2] = {&out, &err};
  // A pipe leaves the poll set when its read gives end of file or an error other than EINTR: its
  // descriptor is closed and set to -1, which poll ignores. The loop ends once both have left.
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

int spawnTool(const std::vector<std::string> &arguments, const std::filesystem::path &systemFile, int outFd, int errFd,
              pid_t *pid) {
  return spawnProgram(KQ_AUDIO_PATH, arguments, systemFile, outFd, errFd, pid);
}

int spawnProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                 const std::filesystem::path &systemFile, int outFd, int errFd, pid_t *pid) {
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The prefix keeps the '=', so an inherited SIMAUDIO_SYSTEM_FILE_EXTRA=1 stays while an
  // inherited SIMAUDIO_SYSTEM_FILE=... is replaced.
  const std::string prefix = std::string(kSystemFileVariable) + "=";
  std::vector<std::string> envText{prefix + systemFile.string()};
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envText.emplace_back(*e);
  std::vector<char *> envp;
  for (std::string &e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child never waits on the test's own input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  // argv[0] is used as the path as given; PATH is not searched.
  const int spawned = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

ToolRun runTool(const std::vector<std::string> &arguments, const std::filesystem::path &systemFile) {
  return runProgram(KQ_AUDIO_PATH, arguments, systemFile);
}

ToolRun runProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                   const std::filesystem::path &systemFile) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = 0;
  const int spawned = spawnProgram(program, arguments, systemFile, outPipe[1], errPipe[1], &pid);
  // The parent drops its write ends at once; while it held them, drain would never see end of
  // file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    // posix_spawn returns its error instead of setting errno.
    errno = spawned;
    fail("spawn " + program.string());
  }

  ToolRun run;
  drain(outPipe[0], errPipe[0], run.out, run.err);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  // A child killed by SIGKILL (9) reports 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

std::filesystem::path fixture(const std::string &name) {
  return std::filesystem::path(KQ_TOOL_FIXTURES) / name;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kq-audio-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string itself, which then names the new directory.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path, ignored);
}

std::filesystem::path copyFixture(const ScratchDir &dir, const std::string &name) {
  const std::filesystem::path copy = dir.path / name;
  std::filesystem::copy_file(fixture(name), copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

std::filesystem::path writeSystemFile(const ScratchDir &dir, const std::string &name, const std::string &text) {
  const std::filesystem::path file = dir.path / name;
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // returned.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string describe(const std::vector<std::string> &arguments) {
  std::string text = "kq-audio";
  // Quoting shows empty arguments: {"list", ""} gives kq-audio 'list' ''.
  for (const std::string &a : arguments) text += " '" + a + "'";
  return text;
}
