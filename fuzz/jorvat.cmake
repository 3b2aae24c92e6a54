# Trunk controller: vub's words to a SIP line, qd's reports to a control unit, and the lines of
# the datagram and FIFO readers, on any bytes.
if(TARGET jorvatcore)
    gw_fuzz(fuzz_jorvat_words SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jorvat_words.cpp
        LIBS jorvatcore)
endif()
