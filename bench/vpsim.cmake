# DSP frame records packed and unpacked per second, and the simulator's own CPU with four lines
# in a call (goal: under 2% of a core).
gw_bench(bench_vpsim SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vpsim.cpp LIBS vpsimcore vpdsp)
if(TARGET bench_vpsim)
    target_compile_definitions(bench_vpsim PRIVATE VPSIM_PATH="$<TARGET_FILE:vpsim>")
    add_dependencies(bench_vpsim vpsim)
endif()
