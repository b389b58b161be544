# The simulated audio server as a process: its lifecycle and protocol, with
# this executable, kq-audio and simaudio-server as its programs.
add_executable(server_process_tests server_process_test.cpp)
target_include_directories(server_process_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/coreaudio)
target_compile_definitions(server_process_tests PRIVATE
  KQ_AUDIO_PATH="$<TARGET_FILE:kq-audio>"
  SIMAUDIO_SERVER_PATH="$<TARGET_FILE:simaudio-server>")
target_link_libraries(server_process_tests PRIVATE
  platform::CoreAudio platform::CoreFoundation platform::System GTest::gtest Threads::Threads)
add_dependencies(server_process_tests kq-audio simaudio-server)
gtest_discover_tests(server_process_tests TEST_PREFIX "platform." DISCOVERY_MODE PRE_TEST
  PROPERTIES ENVIRONMENT ${RINGFOLD_CLIENT_ENVIRONMENT} LABELS server TIMEOUT ${RINGFOLD_TEST_TIMEOUT})
