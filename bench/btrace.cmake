# The crash path: the frame walk and the symbol look-up.
gw_bench(bench_btrace SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_btrace.cpp LIBS btrace)
