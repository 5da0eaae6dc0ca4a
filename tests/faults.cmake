# Faults while streaming, with real processes: the program stopped in a send, its file cut
# short, its reader or client gone, and its xochitl stand-in exiting under a ":mem:" stream.
pixrelay_test_binary(stream_fault_tests END_TO_END KIND e2e
                     SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/faults/stream_faults_test.cc)
add_dependencies(stream_fault_tests pixrelay)

# Runs a process named xochitl: in a PID namespace of its own, so that pidof finds no other.
set(CMAKE_CROSSCOMPILING_EMULATOR unshare --pid --fork --mount-proc)
pixrelay_test_binary(memory_fault_tests END_TO_END KIND e2e
                     SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/faults/memory_faults_test.cc)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_compile_definitions(memory_fault_tests PRIVATE
                           XOCHITL_STAND_IN="$<TARGET_FILE:xochitl_stand_in>")
add_dependencies(memory_fault_tests pixrelay xochitl_stand_in)
