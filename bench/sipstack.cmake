# SIP stack: our parse + print against libosip2's own on the same messages (as a ratio, with
# allocations per message), message matching and one timer scan over many live transactions.
gw_bench(bench_sipstack SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sipstack.cpp LIBS sipstack ${CMAKE_DL_LIBS})
if(TARGET bench_sipstack)
    target_compile_definitions(bench_sipstack PRIVATE SIPSTACK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/sipstack/fixtures")
endif()
