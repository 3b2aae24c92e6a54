# qd's gateway readers: the binary request stream of a media session and the text commands of a
# media control unit, each fed through the session's or unit's socket callback.
gw_fuzz(fuzz_qdgw_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qdgw_requests.cpp
    LIBS qdgw qdvad qdvad_rule_qd)
gw_fuzz(fuzz_qdgw_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qdgw_commands.cpp
    LIBS qdgw qdvad qdvad_rule_qd)
