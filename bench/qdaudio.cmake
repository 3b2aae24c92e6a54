# G.711 and GSM converters per sample, GSM encoding against libgsm and toast, jitter buffer.
gw_bench(bench_qdaudio SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_qdaudio.cpp LIBS qdconv qdjb)
