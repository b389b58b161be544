# simaudio-play, run as a process against small system files.
add_executable(player_tests
  player_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/tool/tool_process.cpp
)
target_compile_definitions(player_tests PRIVATE
  SIMAUDIO_PLAY_PATH="$<TARGET_FILE:simaudio-play>"
  SIMAUDIO_SERVER_BIN="$<TARGET_FILE:simaudio-server>"
  KQ_AUDIO_PATH="$<TARGET_FILE:kq-audio>"
  KQ_TOOL_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/tool")
target_link_libraries(player_tests PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(player_tests simaudio-play simaudio-server)
gtest_discover_tests(player_tests TEST_PREFIX "platform." DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT ${RINGFOLD_CLIENT_ENVIRONMENT} LABELS platform TIMEOUT ${RINGFOLD_TEST_TIMEOUT})
