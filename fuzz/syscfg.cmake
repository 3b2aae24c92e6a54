# The KEY=VALUE reader of the configuration store (factory-defaults and import files).
gw_fuzz(fuzz_syscfg_kv SOURCES ${CMAKE_CURRENT_LIST_DIR}/syscfg_kv.cpp LIBS syscfg)
