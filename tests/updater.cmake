# Updater tests: the globbed unit and loopback executables named updater*_test
# link the updater library.
foreach(kind unit loopback)
  file(GLOB _updater_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${kind}/updater*_test.cpp)
  foreach(src ${_updater_tests})
    get_filename_component(name ${src} NAME_WE)
    target_link_libraries(${kind}_${name} PRIVATE halvane_updater)
  endforeach()
endforeach()
