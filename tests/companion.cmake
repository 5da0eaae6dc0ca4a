# The companion's end-to-end suite: the built program run as the viewer runs it, against the
# host build and, when the tablet's build is there, against it under qemu-arm.
file(GLOB PIXRELAY_COMPANION_E2E_TESTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/companion/e2e/*_test.cc)
add_executable(companion_e2e_tests ${PIXRELAY_COMPANION_E2E_TESTS})
target_compile_options(companion_e2e_tests PRIVATE ${PIXRELAY_WARNINGS})
target_compile_definitions(companion_e2e_tests PRIVATE PIXRELAY_VERSION="${PROJECT_VERSION}")
target_link_libraries(companion_e2e_tests PRIVATE pixrelay_core pixrelay_test_support
                      GTest::gtest_main)
add_dependencies(companion_e2e_tests pixrelay-companion)
pixrelay_discover_tests(companion_e2e_tests "companion." "PIXRELAY_BIN=${CMAKE_BINARY_DIR}/pixrelay-companion"
                        "companion;e2e")
# Each tablet build beside its pixrelay, under its emulator, as the suites of pixrelay run.
foreach(target armhf:ARMHF aarch64:AARCH64)
  string(REPLACE ":" ";" target ${target})
  list(GET target 0 build)
  list(GET target 1 variable)
  if(PIXRELAY_${variable}_EMULATOR)
    get_filename_component(PIXRELAY_BUILD_DIR ${PIXRELAY_${variable}_BIN} DIRECTORY)
    pixrelay_discover_tests(companion_e2e_tests "companion.${build}."
                            "PIXRELAY_BIN=${PIXRELAY_BUILD_DIR}/pixrelay-companion;PIXRELAY_EMULATOR=${PIXRELAY_${variable}_EMULATOR};PIXRELAY_TARGET=${build}"
                            "companion;e2e;${build}")
  endif()
endforeach()
