# The simulated audio system: system file loading, property service,
# write-back and aggregates.
find_package(nlohmann_json 3.10 REQUIRED)
add_executable(audio_tests
  audio_systemfile_test.cpp
  audio_properties_test.cpp
  audio_writeback_test.cpp
  audio_aggregates_test.cpp
  audio_orderedjson_test.cpp
  audio_server_test.cpp
)
target_include_directories(audio_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/coreaudio)
target_compile_definitions(audio_tests PRIVATE
  RINGFOLD_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
target_link_libraries(audio_tests PRIVATE platform::CoreAudio nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(audio_tests TEST_PREFIX "platform." DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT ${RINGFOLD_IN_PROCESS_ENVIRONMENT} TIMEOUT ${RINGFOLD_TEST_TIMEOUT})
