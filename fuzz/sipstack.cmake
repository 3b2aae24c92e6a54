# SIP stack: the message parser entry on any datagram (parse, print, parse again, copy, and the
# transaction layer's creation rules), and the URI parser with its printer and copy.
gw_fuzz(fuzz_sipstack_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sipstack_message.cpp LIBS sipstack)
gw_fuzz(fuzz_sipstack_uri SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sipstack_uri.cpp LIBS sipstack)
# SDP offer/answer matching and answer building on any remote SDP.
gw_fuzz(fuzz_sipstack_sdp SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sipstack_sdp.cpp LIBS sipstack)
