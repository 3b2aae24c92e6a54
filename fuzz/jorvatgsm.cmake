# GSM trunk: SMS-DELIVER PDUs and the text conversions behind them, and the module's reads through
# the line reader into the reply sorter, and the call's audio records into the DTMF detector.
if(TARGET jorvatgsm)
    gw_fuzz(fuzz_jorvatgsm_pdu SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jorvatgsm_pdu.cpp
        LIBS jorvatgsm)
    gw_fuzz(fuzz_jorvatgsm_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jorvatgsm_reader.cpp
        LIBS jorvatgsm)
    gw_fuzz(fuzz_jorvatgsm_dtmf SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jorvatgsm_dtmf.cpp
        LIBS jorvatgsm)
endif()
