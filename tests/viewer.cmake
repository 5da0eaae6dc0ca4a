# pixrelay-view's suites: its pure parts (layouts, conversion, detection, decoding) as unit
# tests, and the built viewer run for real with the real pixrelay (pipes, files, a window
# under Xvfb, ffprobe).
if(NOT PIXRELAY_WITH_VIEWER)
  return()
endif()

file(GLOB PIXRELAY_VIEW_UNIT_TESTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/viewer/unit/*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/*.cc)
if(PIXRELAY_VIEW_UNIT_TESTS)
  pixrelay_test_binary(viewer_unit_tests SOURCES ${PIXRELAY_VIEW_UNIT_TESTS}
                       LIBRARIES pixrelay_view_core)
  target_include_directories(viewer_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/viewer)
endif()

file(GLOB PIXRELAY_VIEW_E2E_TESTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/viewer/e2e/*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/viewer/support/*.cc)
if(PIXRELAY_VIEW_E2E_TESTS)
  pixrelay_test_binary(viewer_e2e_tests SOURCES ${PIXRELAY_VIEW_E2E_TESTS}
                       LIBRARIES pixrelay_view_core PROPERTIES RESOURCE_LOCK xochitl)
  target_include_directories(viewer_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/viewer)
  target_compile_definitions(viewer_e2e_tests PRIVATE
    PIXRELAY_VIEW_BIN="$<TARGET_FILE:pixrelay-view>"
    PIXRELAY_SAMPLE_PAGE="$<TARGET_FILE:pixrelay_sample_page>"
    XOCHITL_STAND_IN="$<TARGET_FILE:xochitl_stand_in>")
  add_dependencies(viewer_e2e_tests pixrelay pixrelay-view pixrelay_sample_page xochitl_stand_in)
endif()
