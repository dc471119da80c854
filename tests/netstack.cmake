# The launcher's netstack: its packet, DNS and SOCKS codecs and its checksum (unit), and
# covered programs in namespaces with a real TUN device (loopback; it runs as
# root to give itself a desktop's /dev/net/tun and a network namespace).
foreach(name packet dns socks checksum)
  add_executable(netstack_${name}_test ${CMAKE_CURRENT_SOURCE_DIR}/netstack/${name}_test.cpp)
  target_link_libraries(netstack_${name}_test PRIVATE halvane::netstack GTest::gtest GTest::gtest_main)
  gtest_discover_tests(netstack_${name}_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endforeach()

add_executable(netstack_tun_test ${CMAKE_CURRENT_SOURCE_DIR}/netstack/tun_test.cpp)
target_link_libraries(netstack_tun_test PRIVATE halvane::netstack halvane::test_support GTest::gtest)
add_dependencies(netstack_tun_test halvane-tun-inside)
gtest_discover_tests(netstack_tun_test PROPERTIES LABELS loopback TIMEOUT 120
  ENVIRONMENT "XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/no-state-home" DISCOVERY_TIMEOUT 60)
