# Desktop shell tests (label `shell`): the pure parts as GoogleTest, and the
# real app under Xvfb with a private session bus, in a network namespace with
# only loopback.
if(NOT TARGET halvane_shell)
  return()
endif()

set(shell_tests ${CMAKE_CURRENT_SOURCE_DIR}/shell)
halvane_embed_dist(${CMAKE_CURRENT_BINARY_DIR}/shell/fixture_assets.cpp
  ${shell_tests}/fixture-dist halvane::app::test fixture_assets)
pkg_check_modules(SHELL_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_executable(shell_core_test
  ${shell_tests}/shell_core_test.cpp ${shell_tests}/bridge_ops_test.cpp ${shell_tests}/autostart_test.cpp
  ${shell_tests}/desktop_exec_test.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/shell/fixture_assets.cpp)
# GLib only reads the autostart entries back as a desktop launcher would.
target_link_libraries(shell_core_test PRIVATE halvane_shell_core GTest::gtest GTest::gtest_main
  PkgConfig::SHELL_TEST_GLIB)
target_include_directories(shell_core_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(shell_core_test PRIVATE HALVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(shell_core_test PROPERTIES LABELS shell DISCOVERY_TIMEOUT 60)

add_executable(shell_start_variants ${shell_tests}/start_variants.cpp)
target_link_libraries(shell_start_variants PRIVATE halvane_shell)

set(HALVANE_SCREENSHOT_DIR ${PROJECT_BINARY_DIR}/shell-screenshots CACHE PATH
  "Where the shell tests keep their screenshots")
foreach(area window bridge tray lifecycle autostart)
  add_test(NAME shell_${area}
    COMMAND ${shell_tests}/in-netns.sh /usr/bin/python3 ${shell_tests}/test_${area}.py)
  # One real app at a time: several WebKit instances starting together on a
  # small machine miss their start-up deadlines.
  set_tests_properties(shell_${area} PROPERTIES LABELS shell TIMEOUT 600 RESOURCE_LOCK halvane_display
    ENVIRONMENT "HALVANE_BIN=$<TARGET_FILE:halvane>;HALVANE_TEST_VARIANTS=$<TARGET_FILE:shell_start_variants>;HALVANE_SCREENSHOTS=${HALVANE_SCREENSHOT_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
