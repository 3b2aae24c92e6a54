# VoicePump devices: DSP frame records and T.38 fragments through every read function of the
# codec tables and the RTP and telephone-event readers of the write side; input words.
gw_fuzz(fuzz_vpdev_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vpdev_frames.cpp LIBS qdvp)
gw_fuzz(fuzz_vpdev_words SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vpdev_words.cpp LIBS qdinput)
