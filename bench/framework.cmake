# Main-loop pass over many registered sockets, and timer arming and firing among many timers.
gw_bench(bench_framework_loop SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_framework_loop.cpp
    LIBS framework)
gw_bench(bench_framework_timers SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_framework_timers.cpp
    LIBS framework)
