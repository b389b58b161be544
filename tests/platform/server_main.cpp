#include <gtest/gtest.h>

int main(int argc, char **argv) {
  // Children that re-execute this program start without the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
