# Store look-ups and writes, against a reference that opens the database for every look-up.
gw_bench(bench_syscfg SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_syscfg.cpp LIBS syscfg)
