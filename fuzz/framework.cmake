# Option readers: the command line and configuration-file lines, on any bytes.
gw_fuzz(fuzz_framework_options SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_framework_options.cpp
    LIBS framework)
