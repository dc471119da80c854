# The installed entries a launcher and a software centre read (label `package`);
# the .deb itself is checked on a clean root by tests/package/check-deb.sh.
if(NOT HALVANE_SHELL)
  return()
endif()
add_test(NAME package_entries
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/package/entries_test.py ${PROJECT_BINARY_DIR}/e2e/app)
set_tests_properties(package_entries PROPERTIES FIXTURES_REQUIRED e2e_app LABELS package TIMEOUT 120
  ENVIRONMENT "HALVANE_BUILD_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
