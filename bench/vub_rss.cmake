# vub's resident memory with 30 accounts registered at kamailio (bench/vub_rss.py), run by hand,
# never by CTest:
#   ninja -C BUILD vub_rss_figures
# builds vub and runs the script in a private /tmp and network namespace. Set VUB_RSS_ARGS (a
# list) to pass options, e.g. -DVUB_RSS_ARGS=--settle=10.
if(NOT GW_FUZZ AND TARGET vub)
    set(VUB_RSS_ARGS "" CACHE STRING "options of bench/vub_rss.py for target vub_rss_figures")
    add_custom_target(vub_rss_figures
        COMMAND ${CMAKE_COMMAND} -E env GW_SOURCE_DIR=${PROJECT_SOURCE_DIR}
                GW_BINARY_DIR=${PROJECT_BINARY_DIR}
                ${PROJECT_SOURCE_DIR}/tests/e2e/isolate.sh python3
                ${CMAKE_CURRENT_LIST_DIR}/vub_rss.py --build ${PROJECT_BINARY_DIR} ${VUB_RSS_ARGS}
        DEPENDS vub
        USES_TERMINAL
        VERBATIM)
endif()
