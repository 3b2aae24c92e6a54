# Line control of vub: UI words of any bytes through a line's UI socket into the line tables.
gw_fuzz(fuzz_vubline_words SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vubline_words.cpp LIBS vubline)
