# Included right after project() (CMAKE_PROJECT_halvane_INCLUDE) by the update
# test's second build, so that build poses as a newer release.
if(DEFINED HALVANE_E2E_VERSION)
  set(PROJECT_VERSION ${HALVANE_E2E_VERSION})
  set(halvane_VERSION ${HALVANE_E2E_VERSION})
endif()
