# Tests of the CoreFoundation stand-in (included from tests/platform/CMakeLists.txt).

# A tiny plug-in that the bundle tests install as Contents/MacOS/<executable> and load.
add_library(cf_test_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/cf_test_plugin.c)
target_link_libraries(cf_test_plugin PRIVATE platform::CoreFoundation)
set_target_properties(cf_test_plugin PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)

add_executable(cf_tests
  ${CMAKE_CURRENT_LIST_DIR}/cf_string_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cf_number_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cf_collections_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cf_uuid_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cf_bundle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cf_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cf_c_header_test.c
)
target_link_libraries(cf_tests PRIVATE platform::CoreFoundation GTest::gtest_main Threads::Threads)
target_compile_definitions(cf_tests PRIVATE CF_TEST_PLUGIN_PATH="$<TARGET_FILE:cf_test_plugin>")
add_dependencies(cf_tests cf_test_plugin)
gtest_discover_tests(cf_tests TEST_PREFIX "platform." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${RINGFOLD_TEST_TIMEOUT})
