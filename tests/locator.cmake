# ":mem:" for real: a stand-in for the tablet's user-interface process, built under the name
# xochitl so that the real /bin/pidof finds it, and the suite that streams from its memory
# through the real /proc. Every test of the suite holds the xochitl lock: with two stand-ins
# running at once pidof would print two ids.
add_executable(xochitl_stand_in ${CMAKE_CURRENT_SOURCE_DIR}/locator/xochitl.cc)
set_target_properties(xochitl_stand_in PROPERTIES OUTPUT_NAME xochitl)
target_include_directories(xochitl_stand_in PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(xochitl_stand_in PRIVATE ${PIXRELAY_WARNINGS})

pixrelay_test_binary(memory_source_tests END_TO_END
                     SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/locator/memory_source_test.cc
                     PROPERTIES RESOURCE_LOCK xochitl)
target_compile_definitions(memory_source_tests PRIVATE
                           XOCHITL_STAND_IN="$<TARGET_FILE:xochitl_stand_in>")
add_dependencies(memory_source_tests pixrelay xochitl_stand_in)
