# Media: the RTP and RTCP receive paths of a session (fed through a stand-in transport, with and
# without a scrambler in front) and every scrambler's decoder.
gw_fuzz(fuzz_qdmedia_rtp SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qdmedia_rtp.cpp LIBS qdrtp)
gw_fuzz(fuzz_qdmedia_crypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qdmedia_crypt.cpp LIBS mediacrypt)
