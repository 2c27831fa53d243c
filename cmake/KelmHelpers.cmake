# One static library per subsystem folder. Sources are the folder's .cpp files;
# files ending in _win.cpp belong to the Windows build and are left out here.
function(kelm_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  list(FILTER _srcs EXCLUDE REGEX "_win\\.cpp$")
  foreach(_ex IN LISTS ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${_ex}")
  endforeach()
  set(_has_cpp FALSE)
  foreach(_s IN LISTS _srcs)
    if(_s MATCHES "\\.cpp$")
      set(_has_cpp TRUE)
    endif()
  endforeach()
  if(_has_cpp)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# A program of the sanitizer build can load WebKit plug-ins (platform/sanitizer).
function(kelm_link_sanitizer_support target)
  if(TARGET kelm_nodeepbind)
    target_link_libraries(${target} PRIVATE kelm_nodeepbind)
  endif()
endfunction()

# kelm_add_test(name SOURCES a.cpp [b.cpp] LIBS kelm_core ... [ENV VAR=value ...] [LABELS x]
#                [UNSANITIZED "reason"] [ASAN_OPTIONS option=value ...])
# A QtTest executable registered with CTest. Each test runs offscreen with its own
# home, data, cache and runtime folders, so tests may run in parallel.
# UNSANITIZED names why a test cannot run under the sanitizers (it faults on
# purpose, forks into crash handlers or times signals): the sanitizer build lists
# it as disabled and the plain build runs it. ASAN_OPTIONS adds run-time options
# of the sanitizer build for a test that needs them (say why beside it).
function(kelm_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;UNSANITIZED" "SOURCES;LIBS;ENV;LABELS;ASAN_OPTIONS" ${ARGN})
  set(_skip FALSE)
  if(KELM_SANITIZE AND ARG_UNSANITIZED)
    set(_skip TRUE)
  endif()
  if(_skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE Qt5::Test ${ARG_LIBS})
  kelm_link_sanitizer_support(${name})
  target_compile_definitions(${name} PRIVATE
    KELM_BIN_DIR="${KELM_BIN_DIR}"
    KELM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KELM_SUPPORT_DIR="${CMAKE_SOURCE_DIR}/tests/support")
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/runtest.sh ${CMAKE_BINARY_DIR}/testhome/${name}
            $<TARGET_FILE:${name}>)
  if(_skip)
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  endif()
  set(_env ${ARG_ENV})
  if(KELM_SANITIZE)
    set(_asan ${KELM_ASAN_OPTIONS} ${ARG_ASAN_OPTIONS})
    list(JOIN _asan ":" _asan)
    list(APPEND _env "ASAN_OPTIONS=${_asan}" "UBSAN_OPTIONS=${KELM_UBSAN_OPTIONS}")
  endif()
  if(_env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Sanitized code runs a few times slower, and CI machines are often busy
  # with other work: the limit only catches a program that hangs.
  if(KELM_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# Sanitizer settings of every test and of the programs it starts. Leaks are
# left to the fuzz targets: Qt and WebKit keep caches and threads to the end
# of the process, which a whole-program test cannot tell from a leak.
set(KELM_ASAN_OPTIONS detect_leaks=0 check_initialization_order=1)
set(KELM_UBSAN_OPTIONS "print_stacktrace=1:halt_on_error=1")

# kelm_add_fuzz(name SOURCES a.cpp ... DEPENDS headers... SEEDS dir [INCLUDES dirs...] [LINK libs...])
# A libFuzzer run of one reader, registered with CTest. libFuzzer comes with
# clang, so the target is built by clang directly (the rest of the tree may use
# another compiler) against Qt Core only, and only when clang can link
# -fsanitize=fuzzer here. New inputs go to a fresh folder; the seeds in the
# source tree stay read-only. A leak fails the run. The target carries its
# sanitizers itself, so the sanitizer build does not build it a second time.
function(kelm_add_fuzz name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPENDS;INCLUDES;LINK" ${ARGN})
  if(KELM_SANITIZE)
    return()
  endif()
  find_program(KELM_CLANGXX NAMES clang++ clang++-14)
  if(KELM_CLANGXX AND NOT DEFINED KELM_CLANG_FUZZER)
    set(_probe ${CMAKE_BINARY_DIR}/fuzzprobe.cpp)
    file(WRITE ${_probe} "#include <cstddef>\n#include <cstdint>\n"
                         "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(COMMAND ${KELM_CLANGXX} -fsanitize=fuzzer,address ${_probe} -o ${CMAKE_BINARY_DIR}/fuzzprobe
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(KELM_CLANG_FUZZER ON CACHE INTERNAL "clang links libFuzzer")
    else()
      set(KELM_CLANG_FUZZER OFF CACHE INTERNAL "clang links libFuzzer")
    endif()
  endif()
  if(NOT KELM_CLANG_FUZZER)
    message(STATUS "clang with libFuzzer not found: ${name} is not built")
    return()
  endif()
  get_target_property(_qtinc Qt5::Core INTERFACE_INCLUDE_DIRECTORIES)
  set(_incflags)
  foreach(_d IN LISTS _qtinc)
    list(APPEND _incflags -isystem ${_d})
  endforeach()
  foreach(_d IN LISTS ARG_INCLUDES)
    list(APPEND _incflags -I${_d})
  endforeach()
  set(_fuzz ${KELM_BIN_DIR}/${name})
  add_custom_command(OUTPUT ${_fuzz}
    COMMAND ${KELM_CLANGXX} -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            -DQT_NO_DEBUG -I${CMAKE_SOURCE_DIR} ${_incflags} ${ARG_SOURCES} $<TARGET_FILE:Qt5::Core> ${ARG_LINK} -o ${_fuzz}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT "Building the libFuzzer target ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${_fuzz})
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/runtest.sh ${CMAKE_BINARY_DIR}/testhome/${name}
            bash -c "mkdir -p corpus && exec \"$0\" corpus \"$1\" -runs=20000 -max_len=4096 -max_total_time=60 -detect_leaks=1"
            ${_fuzz} ${ARG_SEEDS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
