# Phone: the STUN decoder (with a re-encode of what decoded), the digest challenge parse and
# credential, the SRV answer walk, and the receive filters with the lists, on any bytes.
gw_fuzz(fuzz_vubphone_stun SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubphone_stun.cpp LIBS vubphone)
gw_fuzz(fuzz_vubphone_digest SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubphone_digest.cpp LIBS vubphone)
gw_fuzz(fuzz_vubphone_srv SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubphone_srv.cpp LIBS vubphone)
gw_fuzz(fuzz_vubphone_filters SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubphone_filters.cpp LIBS vubphone)
