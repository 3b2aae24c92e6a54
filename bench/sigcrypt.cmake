# vub's signalling scramblers: one 1 KB SIP message scrambled and unscrambled by each scheme.
gw_bench(bench_sigcrypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sigcrypt.cpp LIBS vubphone)
