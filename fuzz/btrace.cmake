# The back-trace module's ELF symbol reader, on any bytes as the executable's image.
gw_fuzz(fuzz_btrace_elf SOURCES ${CMAKE_CURRENT_LIST_DIR}/btrace_elf.cpp LIBS btrace)
