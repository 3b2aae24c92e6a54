# qd's call figures on the DSP simulator (bench/qd_call.py), run by hand, never by CTest:
#   ninja -C BUILD qd_call_figures
# builds qd and vpsim and runs the script in a private /tmp and network namespace. Set
# QD_CALL_ARGS (a list) to pass options, e.g. -DQD_CALL_ARGS=--seconds=10;--packets=200.
if(NOT GW_FUZZ AND TARGET qd AND TARGET vpsim)
    # The reference the script measures beside qd: the same traffic with the fewest system calls.
    add_executable(bare_call ${CMAKE_CURRENT_LIST_DIR}/bare_call.cpp)
    target_link_libraries(bare_call PRIVATE vpdsp)
    set(QD_CALL_ARGS "" CACHE STRING "options of bench/qd_call.py for target qd_call_figures")
    add_custom_target(qd_call_figures
        COMMAND ${CMAKE_COMMAND} -E env GW_SOURCE_DIR=${PROJECT_SOURCE_DIR}
                GW_BINARY_DIR=${PROJECT_BINARY_DIR}
                ${PROJECT_SOURCE_DIR}/tests/e2e/isolate.sh python3
                ${CMAKE_CURRENT_LIST_DIR}/qd_call.py --build ${PROJECT_BINARY_DIR} ${QD_CALL_ARGS}
        DEPENDS qd vpsim bare_call
        USES_TERMINAL
        VERBATIM)
endif()
