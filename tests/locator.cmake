# ":mem:" for real: a stand-in for the tablet's user-interface process, built under the name
# xochitl so that the real /bin/pidof finds it, and the suite that streams from its memory
# through the real /proc.
add_executable(xochitl_stand_in ${CMAKE_CURRENT_SOURCE_DIR}/locator/xochitl.cc)
set_target_properties(xochitl_stand_in PROPERTIES OUTPUT_NAME xochitl)
target_include_directories(xochitl_stand_in PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(xochitl_stand_in PRIVATE ${PIXRELAY_WARNINGS})

# Each test in a PID namespace of its own (with its own /proc), so that /bin/pidof sees only the
# xochitl the test started, never another one on the machine or in a suite running beside it.
# The variable gives the test binary's CROSSCOMPILING_EMULATOR, which CTest runs it under.
set(CMAKE_CROSSCOMPILING_EMULATOR unshare --pid --fork --mount-proc)
pixrelay_test_binary(memory_source_tests END_TO_END KIND e2e
                     SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/locator/memory_source_test.cc)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_compile_definitions(memory_source_tests PRIVATE
                           XOCHITL_STAND_IN="$<TARGET_FILE:xochitl_stand_in>")
add_dependencies(memory_source_tests pixrelay xochitl_stand_in)
