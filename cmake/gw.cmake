# Helpers shared by every module's CMakeLists.txt.
#
# gw_library(NAME DIR [LIBS ...])   static library from DIR/*.cpp (not recursive)
# gw_gtest(NAME SOURCES ... LIBS ...) GoogleTest program registered with CTest
# gw_bench(NAME SOURCES ... LIBS ...) Google Benchmark program (never run by CTest)
# gw_fuzz(NAME SOURCES ... LIBS ...)  libFuzzer target (only in the fuzz build)

include_guard(GLOBAL)

function(gw_library name dir)
    cmake_parse_arguments(ARG "" "" "LIBS;PUBLIC_INCLUDE" ${ARGN})
    file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT _src)
        # A module that has no sources yet still has a target to link against.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${ARG_PUBLIC_INCLUDE})
        if(ARG_LIBS)
            target_link_libraries(${name} INTERFACE ${ARG_LIBS})
        endif()
        return()
    endif()
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_PUBLIC_INCLUDE})
    if(ARG_LIBS)
        target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    endif()
endfunction()

function(gw_gtest name)
    if(GW_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    # One value per property: the discovery script would split a list of variables.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "GW_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                   ENVIRONMENT_MODIFICATION "GW_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

function(gw_bench name)
    if(GW_FUZZ OR NOT benchmark_FOUND)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(gw_fuzz name)
    if(NOT GW_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY GW_FUZZ_TARGETS ${name})
endfunction()
