# Container churn against the standard library's list, and the digest and checksum over packets.
gw_bench(bench_framework_util SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_framework_util.cpp
    LIBS framework)
