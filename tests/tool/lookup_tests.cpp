// Device lookup, observed through `rate`: every device of the lookup fixtures
// has its own nominal rate, so the rate in the answer names the device found.
#include "tool_process.h"

namespace {

const std::string kNotFound = "{\"ok\":false,\"error\":\"device not found\"}\n";

std::string found(int rate) {
  return "{\"ok\":true,\"rate\":" + std::to_string(rate) + "}\n";
}

struct Case {
  std::string query;
  int rate;  // 0: no device
};

void expectLookups(const std::filesystem::path &system, const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE("query '" + c.query + "'");
    const ToolRun run = runTool({"rate", c.query}, system);
    if (c.rate == 0)
      expectAnswer(run, kNotFound, 1);
    else
      expectAnswer(run, found(c.rate), 0);
  }
}

TEST(FindDevice, ExactMatchesOfUidOrNameComeFirst) {
  expectLookups(fixture("lookup.json"), {
                                            {"desk-mic", 1001},
                                            {"Desk Microphone", 1001},
                                            // An exact UID wins over an earlier device whose name holds the query.
                                            {"Microphone", 1003},
                                            // Across devices order decides: an earlier name beats a later UID.
                                            {"twin", 1004},
                                            {"Twin Out", 1005},
                                            // Output-only devices are found by exact UID or name only.
                                            {"spk-1", 1002},
                                            {"Monitor Speakers", 1002},
                                            {"monitor speakers", 0},
                                            {"Monitor", 0},
                                            {"speakers", 0},
                                            // A device whose input configuration can't be read is still found exactly.
                                            {"Broken Input Device", 1011},
                                        });
}

TEST(FindDevice, PartialMatchesOnlyInInputDeviceNamesCaseInsensitively) {
  expectLookups(fixture("lookup.json"), {
                                            {"microphone", 1001},
                                            {"MIC", 1001},
                                            {"studio mic", 1008},
                                            {"MIC B", 1009},
                                            {"line in", 1010},
                                            // UIDs are never searched for parts.
                                            {"uid-xyz", 0},
                                            {"desk-m", 0},
                                            // Unreadable input configuration: not an input device.
                                            {"broken input", 0},
                                            // No trimming: a trailing space is part of the query.
                                            {"Desk Microphone ", 0},
                                            {" desk", 0},
                                            {"", 0},
                                            {"no such device", 0},
                                        });
}

TEST(FindDevice, UnicodeCanonicalEquivalenceAndLowerCasing) {
  expectLookups(fixture("lookup.json"), {
                                            // Precomposed name, decomposed query, and the other way round.
                                            {"Cafe\xcc\x81 Input", 1006},
                                            {"R\xc3\xa9sum\xc3\xa9 Line", 1007},
                                            // Non-ASCII letters compare case-insensitively in the partial pass.
                                            {"CAFE\xcc\x81", 1006},
                                            {"R\xc3\x89SUM\xc3\x89", 1007},
                                            {"\xc3\x89", 1006},
                                            {"\xc3\xa9"
                                             "coute",
                                             1012},
                                            {"\xc3\xa9"
                                             "coute capture",
                                             1012},
                                            {"\xc3\x89"
                                             "COUTE Capture",
                                             1012},
                                            // Exact equality stays case-sensitive: this is found by the partial pass
                                            // only because the device has input channels.
                                            {"caf\xc3\xa9 input", 1006},
                                            // Output-only devices: only the exact pass can find these.
                                            {"H\xc3\xb8rt e\xcc\x81tage\xcc\x80re", 1013},
                                            {"A\xcc\x8a-out", 1013},
                                            {"\xc3\x85-decomposed", 1014},
                                            {"Pi\xc3\xa8"
                                             "ce Out",
                                             1014},
                                            {"pi\xc3\xa8"
                                             "ce out",
                                             0},
                                            // The default lower-case mapping, not case folding: capital I with dot
                                            // above becomes i and a combining dot, and a capital sigma that ends a
                                            // word becomes the final sigma.
                                            {"\xc4\xb0STANBUL", 1015},
                                            {"i\xcc\x87stanbul mic", 1015},
                                            {"istanbul", 0},
                                            {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", 1016},
                                            {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82 mic", 1016},
                                            {"\xce\xbf\xce\xb4\xce\xbf\xcf\x83", 0},
                                        });
}

TEST(FindDevice, UnreadableUidOrNameCountsAsEmptyText) {
  expectLookups(fixture("unreadable.json"), {
                                                // The empty query equals the first empty (unreadable) UID or name.
                                                {"", 2002},
                                                {"nameless", 2002},
                                                {"No UID", 2003},
                                                {"no uid", 2003},
                                            });
}

TEST(FindDevice, NoDevicesFindsNothing) {
  expectLookups(fixture("empty.json"), {{"", 0}, {"anything", 0}});
  ScratchDir dir;
  const auto unreadableList = writeSystemFile(
      dir, "system.json", R"({"fail":{"dev#":"who?"},"devices":[{"id":70,"uid":"dev","nominalRate":1.0}]})");
  expectLookups(unreadableList, {{"dev", 0}});
}

}  // namespace
