# NAT traversal: per-packet cost of the relay and STUN RTP transports against plain UDP.
gw_bench(bench_nat SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_nat.cpp LIBS qdrtp relay)
