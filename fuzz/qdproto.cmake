# qd control protocol: the stream frame reader with request and reply decoding, and every record
# decoder (the first input byte picks the record).
gw_fuzz(fuzz_qdproto_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qdproto_frames.cpp LIBS qdproto)
gw_fuzz(fuzz_qdproto_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qdproto_records.cpp
    LIBS qdproto)
