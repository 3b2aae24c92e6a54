# DSP simulator: the command-line parser of its control socket, and the decoders of what a DSP
# client sends (hello, requests on each node kind, frame records) and of sound files.
gw_fuzz(fuzz_vpsim_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vpsim_command.cpp
    LIBS vpsimcore)
gw_fuzz(fuzz_vpsim_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vpsim_request.cpp
    LIBS vpsimcore)
