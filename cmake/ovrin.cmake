# Module helpers. Every module is one library target; its sources may carry a
# platform suffix (_linux.cpp / _windows.cpp) and only the host platform's files
# are compiled, so callers never see an #ifdef.

if(WIN32)
  set(OVRIN_OTHER_PLATFORM "_linux")
else()
  set(OVRIN_OTHER_PLATFORM "_windows")
endif()

function(ovrin_platform_filter out)
  set(kept)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "${OVRIN_OTHER_PLATFORM}\\.(cpp|hpp)$")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# ovrin_library(name SOURCES ... DEPS ...)  -> target ovrin_<name>, alias ovrin::<name>
function(ovrin_library name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  ovrin_platform_filter(srcs ${M_SOURCES})
  add_library(ovrin_${name} STATIC ${srcs})
  add_library(ovrin::${name} ALIAS ovrin_${name})
  target_include_directories(ovrin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ovrin_${name} PUBLIC ${M_DEPS})
endfunction()

# ovrin_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [LOCK resource] [LINUX_ONLY])
# Tests that share a LOCK run one at a time.
# Tests labelled netns need root and network namespaces; the rest are hermetic.
# Tests that build namespaces or drive Linux facilities (LINUX_ONLY) are left
# out of other platforms' builds.
# Each test is named after its program ("connect_test.Kinds.Pruning"), so
# `ctest -R connect` picks a module's tests; OVRIN_SOURCE_DIR points at the tree
# for tests that read committed files.
function(ovrin_test name)
  cmake_parse_arguments(T "LINUX_ONLY" "TIMEOUT;LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" AND (T_LINUX_ONLY OR "netns" IN_LIST T_LABELS))
    return()
  endif()
  ovrin_platform_filter(srcs ${T_SOURCES})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE OVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  # Under an emulator (Wine) the programs are listed when the tests run, not
  # after every link.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." PROPERTIES ${props} DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${mode})
endfunction()

# ovrin_fuzz(name SOURCES ... DEPS ... [CORPUS dir] [DICT file]) builds a libFuzzer
# target when OVRIN_FUZZ is on; `fuzz` builds them all and fuzz-targets.txt lists
# them for scripts/fuzz (program, seed corpus, dictionary; paths from the source dir).
function(ovrin_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;DEPS" ${ARGN})
  if(OVRIN_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    set(corpus "")
    set(dict "")
    if(F_CORPUS)
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
    endif()
    if(F_DICT)
      set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
    endif()
    set_property(GLOBAL APPEND PROPERTY OVRIN_FUZZ_TARGETS ${name})
    set_property(GLOBAL APPEND_STRING PROPERTY OVRIN_FUZZ_LIST
      "$<TARGET_FILE:${name}>\t${corpus}\t${dict}\n")
  endif()
endfunction()

# After every module: the `fuzz` target and the list of fuzz programs.
function(ovrin_fuzz_finish)
  if(OVRIN_FUZZ)
    get_property(targets GLOBAL PROPERTY OVRIN_FUZZ_TARGETS)
    get_property(list GLOBAL PROPERTY OVRIN_FUZZ_LIST)
    add_custom_target(fuzz DEPENDS ${targets})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${list}")
  endif()
endfunction()

# ovrin_bench(name SOURCES ... DEPS ...) builds a Google Benchmark program (not a test).
function(ovrin_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(benchmark_FOUND)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  endif()
endfunction()
