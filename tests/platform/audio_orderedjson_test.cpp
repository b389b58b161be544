// The system file's JSON objects keep member order as nlohmann's ordered_json
// does while finding members through an index: a random sequence of changes
// gives both the same text at every step, across the size where the index
// starts and after erasures that move members.
#include "store/OrderedJson.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <typeinfo>

namespace {

using simaudio::OrderedJson;
using Reference = nlohmann::ordered_json;

TEST(OrderedJson, BehavesAsOrderedJsonThroughRandomChanges) {
  std::mt19937 random(7);
  OrderedJson mine = OrderedJson::object();
  Reference theirs = Reference::object();
  for (int step = 0; step < 4000; ++step) {
    const std::string key = "k" + std::to_string(random() % 48);
    switch (random() % 6) {
      case 0:
      case 1:
        mine[key] = step;
        theirs[key] = step;
        break;
      case 2:
        mine.emplace(key, -step);
        theirs.emplace(key, -step);
        break;
      case 3:
        EXPECT_EQ(mine.erase(key), theirs.erase(key)) << step;
        break;
      case 4:  // an erasure through an iterator moves every later member
        if (!mine.empty()) {
          const size_t at = random() % mine.size();
          mine.erase(std::next(mine.begin(), static_cast<long>(at)));
          theirs.erase(std::next(theirs.begin(), static_cast<long>(at)));
        }
        break;
      default: {  // copies and moves keep finding every member
        OrderedJson copy = mine;
        mine = std::move(copy);
        break;
      }
    }
    ASSERT_EQ(mine.dump(), theirs.dump()) << step;
    EXPECT_EQ(mine.contains(key), theirs.contains(key)) << step;
    if (theirs.contains(key)) EXPECT_EQ(mine.at(key), theirs.at(key).get<int>()) << step;
    EXPECT_EQ(mine.find(key) == mine.end(), theirs.find(key) == theirs.end()) << step;
  }
}

// A repeated member: the later value wins in its first place, as ordered_json
// reads it; an object read from text finds members past the index threshold.
TEST(OrderedJson, ParsedObjectsFindEveryMember) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"m3\": -3}";
  const OrderedJson parsed = OrderedJson::parse(text);
  EXPECT_EQ(parsed.dump(), Reference::parse(text).dump());
  ASSERT_EQ(parsed.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(parsed.at("m" + std::to_string(i)), i == 3 ? -3 : i);
  EXPECT_FALSE(parsed.contains("m100"));
  EXPECT_THROW((void)parsed.at("absent"), OrderedJson::out_of_range);
}

}  // namespace

namespace {

// The first object that names a member twice, named as the reader names places.
TEST(OrderedJson, DuplicateMembersAreFoundWithTheirPlace) {
  struct Row {
    const char *text;
    const char *problem;  // "" for none
  };
  std::string many = "{\"devices\": [], ";
  for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i) + "\": 0, ";
  many += "\"m17\": 1}";
  const Row rows[] = {
      {R"({"devices": [1], "devices": [2]})", "top level: the member \"devices\" is given twice"},
      {R"({"devices": [{"id": 5}, {"id": 6, "fail": {"lnam": 1, "lnam": 2}}]})",
       "devices[1].fail: the member \"lnam\" is given twice"},
      {R"({"a": [[{}, {"x": 1, "x": 1}]]})", "a[0][1]: the member \"x\" is given twice"},
      {R"([{"id": 1}, {"id": 2, "id": 3}])", "[1]: the member \"id\" is given twice"},
      {many.c_str(), "top level: the member \"m17\" is given twice"},
      // The same name in different objects, or as a value, is no repetition.
      {R"({"id": 1, "devices": [{"id": 2}, {"id": 3, "x": "id"}], "x": {"id": 4}})", ""},
  };
  for (const Row &row : rows) {
    std::string problem;
    const OrderedJson parsed = simaudio::DuplicateMembers::parse(row.text, problem, false);
    EXPECT_EQ(problem, row.problem) << row.text;
    EXPECT_EQ(parsed.dump(), Reference::parse(row.text).dump()) << row.text;  // read as the library reads it
  }
}

// A text the library refuses is refused with the library's own exception,
// of the same kind and with the same message (or, when asked, with that
// message and no exception); comments only when asked for.
TEST(OrderedJson, DuplicateMembersRefusesAsTheLibraryDoes) {
  const char *const texts[] = {
      "",
      "{\"devices\": [1, }",
      "[1e400]",
      "{\"a\": 1 \"b\": 2}",
      "[\"\\x\"]",
      "{\"a\": [[[1]]",
      "[1] [2]",
      "[1, /* open */ 2]",
      "[1, // to the end\n 2]",
  };
  for (const char *text : texts) {
    for (const bool comments : {false, true}) {
      std::string libraryError, libraryMessage;
      try {
        (void)OrderedJson::parse(text, nullptr, true, comments);
      } catch (const OrderedJson::exception &e) {
        libraryError = std::string(typeid(e).name()) + ": " + e.what();
        libraryMessage = e.what();
      }
      std::string error, problem;
      try {
        (void)simaudio::DuplicateMembers::parse(text, problem, comments);
      } catch (const OrderedJson::exception &e) {
        error = std::string(typeid(e).name()) + ": " + e.what();
      }
      EXPECT_EQ(error, libraryError) << text << (comments ? " (comments allowed)" : "");
      EXPECT_EQ(problem, "") << text;
      std::string message;
      const OrderedJson value = simaudio::DuplicateMembers::parse(text, problem, comments, {}, nullptr, &message);
      EXPECT_EQ(message, libraryMessage) << text << (comments ? " (comments allowed)" : "");
      if (!message.empty()) EXPECT_TRUE(value.is_null()) << text;
    }
  }
}

}  // namespace
