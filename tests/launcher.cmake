# The per-app launcher (label `launcher`): its pure parts as unit tests, and
# the launcher itself run as an unprivileged user against real namespaces and
# a TUN device (the tests need root to become that user; skipped otherwise).
set(launcher_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher)
add_executable(launcher_recording ${launcher_tests}/recording_launcher.cpp)
target_link_libraries(launcher_recording PRIVATE halvane::launcher)

add_executable(launcher_parts_test ${launcher_tests}/launcher_parts_test.cpp)
target_link_libraries(launcher_parts_test PRIVATE halvane::launcher GTest::gtest GTest::gtest_main)
gtest_discover_tests(launcher_parts_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

if(TARGET halvane)
  add_executable(launcher_namespace_test ${launcher_tests}/namespace_test.cpp)
  target_link_libraries(launcher_namespace_test PRIVATE halvane::launcher halvane::test_support
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(launcher_namespace_test PRIVATE HALVANE_BIN="$<TARGET_FILE:halvane>"
    HALVANE_RECORDING_LAUNCHER="$<TARGET_FILE:launcher_recording>")
  add_dependencies(launcher_namespace_test halvane launcher_recording halvane-engine)
  gtest_discover_tests(launcher_namespace_test PROPERTIES LABELS launcher DISCOVERY_TIMEOUT 60)
endif()

# A client linked statically, as Go programs are: it reads no proxy setting.
# The sanitizers' runtimes cannot be linked statically.
if(TARGET halvane AND NOT HALVANE_SANITIZE)
  add_executable(launcher_static_client ${launcher_tests}/static_client.cpp)
  target_link_options(launcher_static_client PRIVATE -static)

  add_executable(launcher_through_engine_test ${launcher_tests}/through_engine_test.cpp)
  target_link_libraries(launcher_through_engine_test PRIVATE halvane::test_support GTest::gtest)
  target_compile_definitions(launcher_through_engine_test PRIVATE HALVANE_BIN="$<TARGET_FILE:halvane>"
    HALVANE_STATIC_CLIENT="$<TARGET_FILE:launcher_static_client>")
  add_dependencies(launcher_through_engine_test halvane launcher_static_client halvane-engine)
  gtest_discover_tests(launcher_through_engine_test PROPERTIES LABELS launcher DISCOVERY_TIMEOUT 60)
endif()
