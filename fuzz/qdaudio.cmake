# RTP bytes into the decoders, the device write path and the jitter buffer.
gw_fuzz(fuzz_qdaudio_rtp SOURCES ${CMAKE_CURRENT_LIST_DIR}/qdaudio_rtp.cpp LIBS qdconv qdjb)
