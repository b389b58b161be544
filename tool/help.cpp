/*
 * Prints the tool's help from one table of topics. With no word after the help word, runHelp
 * prints a usage line, one listing per topic in table order, and the footer. With a word, it
 * prints only that topic's command line and paragraph. Each listing puts the command line at a
 * two-space indent and its summary at a fixed column, moving the summary to the next line when the
 * command line is too long. Only the table's words are known; any other word ends the run as a
 * usage failure.
 */
#include "help.h"

#include "output.h"

#include <cstddef>
#include <string>

namespace {

// All texts are string views of literals in kTopics, so they stay valid for the whole run.
struct Topic {
  // Compared exactly, letter case included, with the operand after the help word; also printed
  // after "kq-audio " in every command line.
  std::string_view word;
  std::string_view synopsis;   // the operands after the command word
  std::string_view summary;    // one line, or two joined by a line feed
  std::string_view paragraph;  // what `help <word>` adds below the synopsis
};

// In the order a newcomer meets them: looking before changing.
constexpr Topic kTopics[] = {
    {"list", "", "each device: UID, name, channels, transport",
     "Lists every audio device as one JSON array, one object per device:\n"
     "{\"uid\":...,\"name\":...,\"inputs\":2,\"outputs\":2,\"transport\":\"usb\"}.\n"
     "\"inputs\" and \"outputs\" count channels; \"transport\" is a word (builtin, usb,\n"
     "virtual, aggregate, ...) or the transport code in hexadecimal. The UIDs are\n"
     "what the other commands take. Never fails."},
    {"default", "", "the default output device",
     "Reports the system's default output device, {\"ok\":true,\"uid\":...,\"name\":...}.\n"
     "Changes nothing; the texts are empty when there is none."},
    {"rate", "<device> [rate]", "report (and first set) the nominal rate",
     "Reports the device's nominal sample rate: {\"ok\":true,\"rate\":48000}. Given a\n"
     "rate (96000, 4.8e4), first asks the device for it, waits 300 ms and reports\n"
     "the rate the device has then; a rate that is not a number as a whole (48k)\n"
     "is ignored. The rates a device takes: kq-audio inspect <device> --rates.\n"
     "A rate the device refuses fails with\n"
     "{\"ok\":false,\"error\":\"set rate failed (1852797029)\"}, status 1; the number\n"
     "is the system's status, here the four characters 'nope'."},
    {"inspect", "<device> [--rates]", "composition, output streams, rates",
     "Reports in plain text how the device is built: for an aggregate the line\n"
     "\"composition: \" and the system's rendering of it (several lines), then one\n"
     "line per output stream (\"output stream 61: 2 ch, starting channel 1, rate\n"
     "48000.0\": its object ID, channels, first channel within the device, rate),\n"
     "and, with --rates, a last line \"nominal rates: \" and the rates the device\n"
     "takes. A device that is no aggregate and has no output streams says so in\n"
     "one line.\n"
     "An unknown device: {\"ok\":false}, status 1."},
    {"clients", "<device>", "is it running, which processes use it",
     "Reports {\"ok\":true,\"running\":...,\"supported\":...,\"clients\":[...]}.\n"
     "\"running\" is the device's: true when any process runs IO on it. Each client is\n"
     "a process that has the device among its input or output devices: \"pid\",\n"
     "\"bundle\", \"name\", \"output\" and \"input\" (whether this device is among its\n"
     "output or input devices) and \"outputRunning\" and \"inputRunning\", which are\n"
     "the process's: whether it runs output or input at all, on this device or\n"
     "another. Clients need macOS 14.2 or later; before, \"supported\" is false and\n"
     "the list empty."},
    {"aggregate", "<name> [--clock <uid>] <uid>...", "make an input aggregate, drift-corrected",
     "Creates an aggregate device called <name> from the devices with these exact\n"
     "UIDs, their inputs side by side in this order, and answers\n"
     "{\"ok\":true,\"uid\":...,\"id\":...,\"name\":...,\"inputs\":...}. The clock is the\n"
     "--clock device when it is a member, else the first; every other member gets\n"
     "drift compensation. --clock is an option only right after <name>. Keep the\n"
     "UID to remove the aggregate later."},
    {"multiout", "[--drift] <name> <uid>...", "make a stacked multi-output aggregate",
     "Creates a stacked aggregate device called <name> whose members are the devices\n"
     "with these exact UIDs; what is played to it reaches every member. The first\n"
     "is the main device. Answers {\"ok\":true,\"uid\":...,\"id\":...,\"name\":...}.\n"
     "With the speakers and com.kovrane.ringfold.8ch, what is played can be heard\n"
     "and captured from \"Ringfold Audio 8ch\" at once. --drift (only before <name>)\n"
     "turns drift compensation on for every member but the main one: use it for\n"
     "recordings longer than a few minutes, which otherwise click each time the\n"
     "speakers' clock and the loopback device's have moved a buffer apart."},
    {"remove", "<aggregate-uid>", "destroy an aggregate by its exact UID",
     "Destroys the device with exactly this UID and answers {\"ok\":true}; no such\n"
     "device: \"device not found\"; a device the system won't destroy (one that is\n"
     "no aggregate): \"destroy failed (1852797029)\", status 1. Without its operand\n"
     "it prints nothing and exits with status 2."},
    {"capture", "<device> <channels> [frames]",
     "stream the first <channels> inputs to\n"
     "standard output as 16-bit samples until\n"
     "stopped (SIGINT, SIGTERM, SIGHUP, a\n"
     "closed pipe)",
     "Streams the device's first <channels> inputs (at most as many as it has) as\n"
     "headerless signed 16-bit little-endian interleaved samples on standard output,\n"
     "until SIGINT, SIGTERM, SIGHUP or a closed pipe ends it with status 0. <frames>\n"
     "is the IO buffer size asked for (64 when absent). Standard error gets one JSON\n"
     "line first, {\"rate\":48000,\"channels\":2,\"deviceChannels\":8,\"frames\":512},\n"
     "and each failure as a JSON line with status 1, also when the device's rate or\n"
     "input format changes under the stream. Usage failures go to standard\n"
     "error too, so that no message ends up in the stream. For example:\n"
     "  kq-audio capture ringfold 2 512 |\n"
     "      sox -t raw -r 48000 -e signed -b 16 -c 2 - out.wav"},
    {"help", "[command]", "this text, or one command's paragraph",
     "Prints the usage of every command, or the paragraph of one. Also as\n"
     "kq-audio --help and kq-audio -h."},
};

// Printed only after the full listing, never with a single command's paragraph.
constexpr std::string_view kFooter =
    "A <device> is a UID, an exact name, or part of the name of a device with\n"
    "inputs, ignoring case; aggregate, multiout and remove take exact UIDs (from\n"
    "list). Answers are one line of JSON on standard output; inspect answers in\n"
    "plain text, capture writes samples there and its lines to standard error.\n"
    "Exit status: 0 success, 1 operation failure, 2 usage failure.\n"
    "More about one command: kq-audio help <command>; about all: man kq-audio.";

// Column, counted from 0 on the line, at which every summary line starts; listing pads or indents
// to it with spaces.
constexpr std::size_t kSummaryColumn = 37;

// Joins "kq-audio", the word and the synopsis after one space; an empty synopsis adds no trailing
// space, so list gives "kq-audio list" and rate gives "kq-audio rate <device> [rate]".
std::string commandLine(const Topic &topic) {
  std::string line = "kq-audio ";
  line += topic.word;
  if (!topic.synopsis.empty()) {
    line += ' ';
    line += topic.synopsis;
  }
  return line;
}

// The synopsis, then the summary from its column: on the same line when the
// synopsis leaves room, otherwise on the next; further summary lines align.
std::string listing(const Topic &topic) {
  // The two-space indent counts toward the summary column.
  std::string text = "  " + commandLine(topic);
  const std::string indent(kSummaryColumn, ' ');
  // The summary stays on the same line only when at least two spaces remain before it: "  kq-audio
  // list" is 15 characters, 17 <= 37, so 22 spaces pad it to column 37. A 36-character command
  // line would leave one space, so the summary moves to the next line, indented 37.
  if (text.size() + 2 <= kSummaryColumn)
    text.append(kSummaryColumn - text.size(), ' ');
  else
    text += '\n' + indent;
  // A line feed inside the summary is copied and followed by the indent, so each further line
  // starts at the same column, as capture's four summary lines do.
  for (const char c : topic.summary) {
    text += c;
    if (c == '\n') text += indent;
  }
  return text;
}

}  // namespace

// main asks this only after no command word matched, so these words never shadow a command.
bool isHelpWord(std::string_view word) {
  return word == "help" || word == "--help" || word == "-h";
}

// Reads args, where args[1] is the help word and args[2] the topic; any further operands are
// ignored, and everything goes to standard output through printLine.
void runHelp() {
  // Only the program path and the help word were given, so the full usage is printed.
  if (args.size() < 3) {
    printLine("usage: kq-audio <command> [operands]");
    printLine("");
    for (const Topic &topic : kTopics) printLine(listing(topic));
    printLine("");
    printLine(kFooter);
    return;
  }
  // Exact comparison: "List" or "--rate" finds no topic and falls through to the failure below.
  for (const Topic &topic : kTopics) {
    if (args[2] != topic.word) continue;
    printLine("usage: " + commandLine(topic));
    printLine("");
    // The paragraph's own line feeds split it into lines; printLine adds the last one.
    printLine(topic.paragraph);
    return;
  }
  // Prints the message on standard output and exits with status 2, so the function returns only
  // after help was printed.
  usageFailure("unknown command");
}
