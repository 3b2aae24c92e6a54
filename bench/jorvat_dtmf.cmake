# The GSM channel's DTMF detector per sample.
gw_bench(bench_jorvat_dtmf SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_jorvat_dtmf.cpp LIBS jorvatgsm)
