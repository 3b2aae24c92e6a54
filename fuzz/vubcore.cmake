# Agent core of vub: UI words from a line's peer, DNS answers to the resolver, and qd replies to
# the media client (gateway information and framing).
gw_fuzz(fuzz_vubcore_ui SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubcore_ui.cpp LIBS vubcore)
gw_fuzz(fuzz_vubcore_dns SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubcore_dns.cpp LIBS vubcore)
gw_fuzz(fuzz_vubcore_qd SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubcore_qd.cpp LIBS vubcore)
