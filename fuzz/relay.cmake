# Relay client: the reply and datagram readers, and a datagram from the relay through the real
# receive path; qd's STUN client: an answer of any bytes from the server.
gw_fuzz(fuzz_relay_datagram SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_datagram.cpp LIBS relay)
gw_fuzz(fuzz_qdmedia_stun SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qdmedia_stun.cpp LIBS qdrtp)
# vub's signalling unscramblers on any received datagram, each scheme in turn.
gw_fuzz(fuzz_vubphone_sigcrypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubphone_sigcrypt.cpp
    LIBS vubphone)
# Datagrams over TCP: any bytes from the relay on one of the connections, in chunks of any size.
gw_fuzz(fuzz_relay_tcpframes SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_tcpframes.cpp LIBS relay)
# The relay server's side of the non-blocking command exchange and the control connection after
# it, of any bytes in chunks of any size.
gw_fuzz(fuzz_relay_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_reply.cpp LIBS relay)
