# The per-app launcher (label `launcher`): its pure parts as unit tests, and
# the launcher itself run as an unprivileged user against real namespaces and
# a TUN device (the tests need root to become that user; skipped otherwise).
set(launcher_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher)
add_executable(launcher_recording ${launcher_tests}/recording_launcher.cpp)
target_link_libraries(launcher_recording PRIVATE halvane::launcher)
