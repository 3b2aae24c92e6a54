# Media: RTP send and receive per packet over loopback, each scrambler per packet, the voice
# activity detector per frame.
gw_bench(bench_qdmedia SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_qdmedia.cpp
    LIBS qdrtp qdvad qdvad_rule_qd)
