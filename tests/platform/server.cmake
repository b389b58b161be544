# The simulated audio server: hosting the built driver bundle, IOProcs, the IO
# thread, signals, players and listeners; through the public API and the tool.
find_package(Threads REQUIRED)
get_filename_component(RINGFOLD_PLUGIN_FOLDER ${RINGFOLD_DRIVER_BUNDLE_DIR} DIRECTORY)
add_executable(server_tests
  server_main.cpp
  server_hosting_test.cpp
  server_io_test.cpp
  server_aggregate_test.cpp
  server_hostile_test.cpp
  server_clock_test.cpp
)
target_include_directories(server_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/coreaudio)
target_compile_definitions(server_tests PRIVATE
  RINGFOLD_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
  RINGFOLD_PLUGIN_FOLDER="${RINGFOLD_PLUGIN_FOLDER}"
  KQ_AUDIO_PATH="$<TARGET_FILE:kq-audio>")
target_link_libraries(server_tests PRIVATE
  ringfold_test_support platform::CoreAudio platform::System nlohmann_json::nlohmann_json GTest::gtest Threads::Threads ${CMAKE_DL_LIBS})
# The plain build interposes the pthread mutex calls in this executable (to see
# which locks a thread holds when the server calls out); the server library
# must resolve to them, so they are exported.
set_target_properties(server_tests PROPERTIES ENABLE_EXPORTS ON)
# A cross build's tests run under an emulator: the clock tests simulate fewer
# minutes there, as under the sanitizers.
if(CMAKE_CROSSCOMPILING)
  target_compile_definitions(server_tests PRIVATE RINGFOLD_TESTS_UNDER_EMULATION)
endif()
add_dependencies(server_tests RingfoldAudio8 kq-audio)
gtest_discover_tests(server_tests TEST_PREFIX "platform." DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT ${RINGFOLD_IN_PROCESS_ENVIRONMENT} LABELS server TIMEOUT ${RINGFOLD_TEST_TIMEOUT})

# A plug-in bundle of the tests, which counts calls made into it under a lock.
set(PROBE_BUNDLE ${CMAKE_CURRENT_BINARY_DIR}/ProbePlugIns/ProbeAudio.driver)
add_library(ProbeAudio MODULE probe_plugin/ProbeAudio.cpp)
target_link_libraries(ProbeAudio PRIVATE platform::CoreFoundation platform::System)
set_target_properties(ProbeAudio PROPERTIES PREFIX "" SUFFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${PROBE_BUNDLE}/Contents/MacOS)
configure_file(probe_plugin/Info.plist ${PROBE_BUNDLE}/Contents/Info.plist COPYONLY)
add_dependencies(server_tests ProbeAudio)
target_compile_definitions(server_tests PRIVATE
  RINGFOLD_PROBE_PLUGIN_FOLDER="${CMAKE_CURRENT_BINARY_DIR}/ProbePlugIns")

# The IO cycle channel between the server and a client's IOProc, with forked
# clients; the probe's interposed allocator and mutex calls must reach the
# library's channel thread, so they are exported.
add_executable(shared_io_tests shared_io_test.cpp)
target_include_directories(shared_io_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/coreaudio)
target_link_libraries(shared_io_tests PRIVATE
  ringfold_test_support platform::CoreAudio nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main Threads::Threads)
set_target_properties(shared_io_tests PROPERTIES ENABLE_EXPORTS ON)
gtest_discover_tests(shared_io_tests TEST_PREFIX "platform." DISCOVERY_MODE PRE_TEST PROPERTIES LABELS server TIMEOUT ${RINGFOLD_TEST_TIMEOUT})

# IO of client programs through the server process: io_client (one IOProc)
# and kq-audio as the programs.
add_executable(io_client io_client.cpp)
target_link_libraries(io_client PRIVATE platform::CoreAudio platform::CoreFoundation ${BLOCKS_RUNTIME})
add_executable(io_clients_tests io_clients_test.cpp)
target_compile_definitions(io_clients_tests PRIVATE
  KQ_AUDIO_PATH="$<TARGET_FILE:kq-audio>"
  IO_CLIENT_PATH="$<TARGET_FILE:io_client>"
  SIMAUDIO_SERVER_PATH="$<TARGET_FILE:simaudio-server>")
target_include_directories(io_clients_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/include)
target_link_libraries(io_clients_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
add_dependencies(io_clients_tests io_client kq-audio simaudio-server)
gtest_discover_tests(io_clients_tests TEST_PREFIX "platform." DISCOVERY_MODE PRE_TEST PROPERTIES LABELS server TIMEOUT ${RINGFOLD_TEST_TIMEOUT})
