# Agent core of vub: one poll pass over 10/100/1000 registered sockets (against a bare poll on
# the same descriptors), timer arming and firing with 10 to 10 000 pending items, and a resolver
# cache hit among many cached names.
gw_bench(bench_vubcore SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vubcore.cpp LIBS vubcore)
