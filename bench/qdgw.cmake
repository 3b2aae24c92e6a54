# One request/reply round trip of a media session over a local stream pair, and one DSP frame
# carried by a group to a gateway channel's RTP session.
gw_bench(bench_qdgw SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_qdgw.cpp LIBS qdgw qdvad
    qdvad_rule_qd)
