// kq-audio's own help: `help`, `--help` and `-h` print the usage of every
// command; `help <command>` prints that command's paragraph.
#ifndef KQ_AUDIO_HELP_H
#define KQ_AUDIO_HELP_H

#include <string_view>

// True for the words that ask for help: "help", "--help", "-h".
bool isHelpWord(std::string_view word);

// The help that `args` asks for, on standard output. Returns after printing;
// a command word it does not know is a usage failure ("unknown command").
void runHelp();

#endif
