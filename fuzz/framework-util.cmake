# Readers of network input in the framework's helpers: the first byte picks the reader (address
# texts, route-table text, echo-server answers, ICMP probe replies, record-route echo replies),
# the rest is its input.
gw_fuzz(fuzz_framework_netinput SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_framework_netinput.cpp
    LIBS framework)
