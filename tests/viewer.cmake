# pixrelay-view's suites: its pure parts (layouts, conversion, detection, decoding) as unit
# tests, and the built viewer run for real with the real pixrelay (pipes, files, a window
# under Xvfb, ffprobe).
if(NOT PIXRELAY_WITH_VIEWER)
  return()
endif()

file(GLOB PIXRELAY_VIEW_UNIT_TESTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/viewer/unit/*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/*.cc)
if(PIXRELAY_VIEW_UNIT_TESTS)
  pixrelay_test_binary(viewer_unit_tests PROGRAM viewer SOURCES ${PIXRELAY_VIEW_UNIT_TESTS}
                       LIBRARIES pixrelay_view_core)
  target_include_directories(viewer_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/viewer)
endif()

file(GLOB PIXRELAY_VIEW_E2E_TESTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/viewer/e2e/*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/*.cc)
# Each test in a PID namespace of its own (with its own /proc), so that /bin/pidof sees only the
# xochitl the test started, never another one on the machine or in a suite running beside it.
# The variable gives the test binary's CROSSCOMPILING_EMULATOR, which CTest runs it under.
set(CMAKE_CROSSCOMPILING_EMULATOR unshare --pid --fork --mount-proc)
if(PIXRELAY_VIEW_E2E_TESTS)
  pixrelay_test_binary(viewer_e2e_tests PROGRAM viewer KIND e2e SOURCES ${PIXRELAY_VIEW_E2E_TESTS}
                       LIBRARIES pixrelay_view_core)
  target_include_directories(viewer_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/viewer)
  target_compile_definitions(viewer_e2e_tests PRIVATE
    PIXRELAY_VIEW_BIN="$<TARGET_FILE:pixrelay-view>"
    PIXRELAY_SAMPLE_PAGE="$<TARGET_FILE:pixrelay_sample_page>"
    XOCHITL_STAND_IN="$<TARGET_FILE:xochitl_stand_in>")
  add_dependencies(viewer_e2e_tests pixrelay pixrelay-view pixrelay_sample_page xochitl_stand_in)
endif()

# The tablet side for real: a local OpenSSH server plays the tablet, a stand-in xochitl holds a
# screen in a firmware's layout (a second stand-in, in a folder of its own: pidof finds both by
# the name xochitl), and the host build of pixrelay is installed as the tablet's.
add_executable(xochitl_screen_stand_in ${CMAKE_CURRENT_SOURCE_DIR}/viewer/tablet/xochitl_screen.cc)
set_target_properties(xochitl_screen_stand_in PROPERTIES OUTPUT_NAME xochitl
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/xochitl_screen)
target_include_directories(xochitl_screen_stand_in PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(xochitl_screen_stand_in PRIVATE ${PIXRELAY_WARNINGS})

# A capped link between the viewer's ssh and the tablet's server (ssh's ProxyCommand).
add_executable(throttle_proxy ${CMAKE_CURRENT_SOURCE_DIR}/viewer/tablet/throttle.cc)
target_compile_options(throttle_proxy PRIVATE ${PIXRELAY_WARNINGS})

file(GLOB PIXRELAY_VIEW_TABLET_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/viewer/tablet/*_test.cc)
pixrelay_test_binary(viewer_tablet_tests PROGRAM viewer KIND tablet
                     SOURCES ${PIXRELAY_VIEW_TABLET_TESTS}
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/tablet/tablet_fixture.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/tablet/pen_fixture.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/tablet/sshd.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/layout_fixtures.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/xvfb.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/web/chromium.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/web/served_viewer.cc
                     LIBRARIES pixrelay_view_core PROPERTIES TIMEOUT 300)
target_include_directories(viewer_tablet_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/viewer)
target_link_libraries(viewer_tablet_tests PRIVATE crypt)
# Again with dropbear, the tablet's own ssh server, playing the tablet: the tests whose outcome
# depends on what the server does (a channel kept open until its command exits, what reaches a
# command when the connection is cut, a password login, a refused key), and each model's
# stand-in, as that model's own server would serve it. The others (layouts,
# reports, the pen, resting, a moving picture) only pass bytes through it and run once. The
# ssh-rsa host key test always runs dropbear.
pixrelay_discover_tests(viewer_tablet_tests "viewer.dropbear."
                        "PIXRELAY_BIN=${PIXRELAY_TEST_BIN};PIXRELAY_TEST_SSH_SERVER=dropbear"
                        "viewer;tablet;dropbear"
                        FILTER "*Streaming.*:PasswordLogin.*:*Install.*:*Errors.*/login_refused:PenAndRest.KillingTheViewerWhileRestingLeavesNothingOnTheTablet:Models.*:*ModelBuilds.*"
                        TIMEOUT 300)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_compile_definitions(viewer_tablet_tests PRIVATE
  PIXRELAY_VIEW_BIN="$<TARGET_FILE:pixrelay-view>"
  PIXRELAY_HOST_BIN="$<TARGET_FILE:pixrelay>"
  PIXRELAY_VERSION="${PROJECT_VERSION}"
  XOCHITL_SCREEN_STAND_IN="$<TARGET_FILE:xochitl_screen_stand_in>"
  THROTTLE_PROXY="$<TARGET_FILE:throttle_proxy>"
  PIXRELAY_ARMHF_BUILD="${PIXRELAY_ARMHF_BIN}"
  PIXRELAY_ARMHF_EMULATOR="${PIXRELAY_ARMHF_EMULATOR}"
  PIXRELAY_AARCH64_BUILD="${PIXRELAY_AARCH64_BIN}"
  PIXRELAY_AARCH64_EMULATOR="${PIXRELAY_AARCH64_EMULATOR}")
add_dependencies(viewer_tablet_tests pixrelay pixrelay-view xochitl_screen_stand_in throttle_proxy)

# The browser view: the built viewer serving the page to headless Chromium, to many WebSocket
# clients at once and to bad ones. No stand-in xochitl, so no PID namespace of its own.
file(GLOB PIXRELAY_VIEW_WEB_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/viewer/web/*.cc)
pixrelay_test_binary(viewer_web_tests PROGRAM viewer KIND e2e
                     SOURCES ${PIXRELAY_VIEW_WEB_TESTS}
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/layout_fixtures.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/video_probe.cc
                     LIBRARIES pixrelay_view_core PROPERTIES TIMEOUT 300)
target_include_directories(viewer_web_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/viewer)
target_compile_definitions(viewer_web_tests PRIVATE PIXRELAY_VIEW_BIN="$<TARGET_FILE:pixrelay-view>")
add_dependencies(viewer_web_tests pixrelay-view)
