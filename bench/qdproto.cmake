# Encode and decode of every record and message of the qd control protocol, and the frame reader.
gw_bench(bench_qdproto SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_qdproto.cpp LIBS qdproto)
