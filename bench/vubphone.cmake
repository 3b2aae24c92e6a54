# Phone: built-in registrar records kept and found per second, and datagrams through the
# receive filters (spam, STUN, parse, resend and re-receive look-ups) with many resend records.
gw_bench(bench_vubphone SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vubphone.cpp LIBS vubphone)
