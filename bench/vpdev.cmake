# VoicePump devices: DSP frame records packed (RTP payload -> frames) and unpacked (frames -> the
# gather buffer) per second, and T.38 packets split into fragments and gathered back.
gw_bench(bench_vpdev SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vpdev.cpp LIBS qdvp)
