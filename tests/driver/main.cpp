#include <gtest/gtest.h>

int main(int argc, char **argv) {
  // Fresh loads of the driver run in children that re-execute this program,
  // so they start without the parent's loaded driver or threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
