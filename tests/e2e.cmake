# End to end: the installed app driven like a user (tests/e2e). One test per
# flow file; each runs in its own private network namespace with its own
# display, session bus, desktop settings and profile. Screenshots and app logs
# are kept under the build directory (e2e-screenshots/, e2e-logs/).
if(NOT HALVANE_SHELL)
  return()
endif()

set(HALVANE_E2E_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
set(HALVANE_E2E_APP ${PROJECT_BINARY_DIR}/e2e/app)

# The app as a user has it: installed into a prefix, its own tree in lib/halvane.
add_test(NAME e2e_install
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${HALVANE_E2E_APP})
set_tests_properties(e2e_install PROPERTIES FIXTURES_SETUP e2e_app LABELS e2e TIMEOUT 120)
add_test(NAME e2e_installed_tree COMMAND /bin/sh ${HALVANE_E2E_DIR}/installed_tree.sh ${HALVANE_E2E_APP})
set_tests_properties(e2e_installed_tree PROPERTIES FIXTURES_REQUIRED e2e_app LABELS e2e TIMEOUT 60)

# The update test's two extra builds (test endpoint, CA and key; an older and a
# newer release), kept incremental under e2e-update/.
add_test(NAME e2e_update_builds
  COMMAND /usr/bin/python3 ${HALVANE_E2E_DIR}/update_builds.py ${PROJECT_BINARY_DIR})
set_tests_properties(e2e_update_builds PROPERTIES FIXTURES_SETUP e2e_update LABELS e2e TIMEOUT 1500)

file(GLOB HALVANE_E2E_FLOWS CONFIGURE_DEPENDS ${HALVANE_E2E_DIR}/test_*.py)
foreach(flow ${HALVANE_E2E_FLOWS})
  get_filename_component(module ${flow} NAME_WE)
  string(REGEX REPLACE "^test_" "e2e_" name ${module})
  add_test(NAME ${name} COMMAND /usr/bin/python3 -m unittest -v ${module}
    WORKING_DIRECTORY ${HALVANE_E2E_DIR})
  set(fixtures e2e_app)
  if(name STREQUAL "e2e_update")
    list(APPEND fixtures e2e_update)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    RESOURCE_LOCK halvane_display
    FIXTURES_REQUIRED "${fixtures}"
    ENVIRONMENT "HALVANE_APP=${HALVANE_E2E_APP}/bin/halvane;HALVANE_UPDATE_BUILDS=${PROJECT_BINARY_DIR};HALVANE_E2E_KEPT=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
