# drovane_test(<name> SOURCES ... [LIBS ...] [XVFB] [NETNS] [APPROOT] [PRIVATE_TMP] [NAME_SERVER address]
#              [TIMEOUT s] [LABELS ...] [ENVIRONMENT VAR=value ...] [TSAN_OPTIONS options] [SHARDS n]
#              [LINE_TABLES])
#
# Plain tests are discovered case by case so ctest can run them in parallel.
# XVFB runs the whole binary under a private Xvfb server; NETNS runs it in a
# fresh network namespace (needed by anything that binds the fixed gate ports);
# APPROOT runs it on a private root with its own /Applications and package
# receipts (tests/tools/in-app-root); PRIVATE_TMP gives it a /tmp of its own
# (for tests that plant files there); NAME_SERVER has it look host names up
# at that address alone (tests/tools/with-name-server: the test's own stand-in
# name server, with NETNS). ENVIRONMENT is set for the test in every build.
#
# The label "tsan" puts a test into the ThreadSanitizer set: tests whose code
# runs on several threads at once (the multi-threaded runtime and its tasks,
# the session threads, the threads of outside libraries that call back). The
# TSan build (DROVANE_TSAN, scripts/build tsan) builds and runs only that set;
# the other tests stay defined (outside the default build, and disabled when
# their folder may refer to them), so every CMakeLists works alike in both
# builds. There every test gets TSAN_OPTIONS with the project's suppressions
# (tests/tools/tsan.supp) and the test's own TSAN_OPTIONS after them.
set(DROVANE_TEST_TOOLS ${CMAKE_SOURCE_DIR}/tests/tools)
set(DROVANE_TSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/tools/tsan.supp)
# Leaks inside outside libraries, the one list every test program (and the
# programs it starts, which inherit the environment) is checked against. It
# is appended to LSAN_OPTIONS, so options given from outside still count.
set(DROVANE_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan.supp)
set(DROVANE_LSAN_ENV "LSAN_OPTIONS=path_list_append:suppressions=${DROVANE_LSAN_SUPPRESSIONS}")
# Seconds the longest test programs (each of their shards) take in the
# sanitizer build on a busy 8-core machine. ctest starts the tests of highest
# cost first, so these do not start last and hold the run up at its end; after
# a first run ctest goes by the times it measured itself
# (Testing/Temporary/CTestCostData.txt).
set(DROVANE_TEST_COSTS
    webrtc_e2e_tests=110 service_daemon_gate_tests=100 webrtc_peer_tests=100 nat_e2e_tests=90
    service_settings_window_xvfb_tests=75 core_gate_connection_tests=60)
function(drovane_test name)
  if(DROVANE_FUZZ)
    return()  # the fuzz build has the fuzz targets only
  endif()
  cmake_parse_arguments(T "XVFB;NETNS;APPROOT;PRIVATE_TMP;LINE_TABLES" "TIMEOUT;TSAN_OPTIONS;SHARDS;NAME_SERVER"
                        "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  set(in_set TRUE)
  if(DROVANE_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    set(in_set FALSE)
  endif()
  if(in_set)
    add_executable(${name} ${T_SOURCES})
    set_property(GLOBAL APPEND PROPERTY DROVANE_TEST_PROGRAMS ${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A release build's test programs carry neither a symbol table nor debug
  # data (the websocket template names in those are most of a program that
  # talks to the gate); the sanitizer builds' test programs keep their line
  # tables for the reports. LINE_TABLES keeps them for a program whose tests
  # read its own backtraces. (mold 1.10 ignores --strip-debug beside
  # --retain-symbols-file, hence --strip-all.)
  if(NOT (DROVANE_SANITIZE OR DROVANE_TSAN))  # there every program has no symbol table
    if(T_LINE_TABLES)
      target_link_options(${name} PRIVATE ${DROVANE_NO_SYMBOL_TABLE})
    else()
      target_link_options(${name} PRIVATE -Wl,--strip-all)
    endif()
  endif()
  target_compile_definitions(${name} PRIVATE DROVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             DROVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(DROVANE_SANITIZE OR DROVANE_TSAN)
    # The test files themselves (not the code they test, which keeps -O1)
    # without optimisation: they are two thirds of the sanitizer builds'
    # compile time and compile in about 40 % less at -O0, and nothing in them
    # is hot.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env ${T_ENVIRONMENT})
  if(DROVANE_TSAN AND in_set)
    set_property(GLOBAL APPEND PROPERTY DROVANE_TSAN_TARGETS ${name})
    # Races are reported in full and fail the test (exit code 66 at the end);
    # the suppressions name only proven false positives in outside libraries.
    # Programs the test starts inherit the options.
    set(opts "suppressions=${DROVANE_TSAN_SUPPRESSIONS}:second_deadlock_stack=1:history_size=4")
    if(T_TSAN_OPTIONS)
      string(APPEND opts ":${T_TSAN_OPTIONS}")
    endif()
    list(APPEND env "TSAN_OPTIONS=${opts}")
  endif()
  if(T_XVFB OR T_NETNS OR T_APPROOT OR T_PRIVATE_TMP OR T_NAME_SERVER)
    set(cmd)
    if(T_APPROOT)
      list(APPEND cmd ${DROVANE_TEST_TOOLS}/in-app-root)
    endif()
    if(T_PRIVATE_TMP)
      list(APPEND cmd ${DROVANE_TEST_TOOLS}/with-private-tmp)
    endif()
    if(T_NAME_SERVER)
      list(APPEND cmd ${DROVANE_TEST_TOOLS}/with-name-server ${T_NAME_SERVER})
    endif()
    if(T_NETNS)
      list(APPEND cmd ${DROVANE_TEST_TOOLS}/in-netns)
    endif()
    if(T_XVFB)
      list(APPEND cmd ${DROVANE_TEST_TOOLS}/with-xvfb)
    endif()
    # A long program runs as SHARDS tests ("<name>_<i>of<n>"), each with
    # every n-th of its cases (googletest's own sharding) behind its own
    # wrappers, so they run side by side.
    set(tests ${name})
    set(shard_env)
    if(T_SHARDS)
      set(tests)
      foreach(i RANGE 1 ${T_SHARDS})
        list(APPEND tests ${name}_${i}of${T_SHARDS})
      endforeach()
    endif()
    set(index 0)
    foreach(test ${tests})
      set(test_env ${env})
      if(T_SHARDS)
        list(APPEND test_env GTEST_TOTAL_SHARDS=${T_SHARDS} GTEST_SHARD_INDEX=${index})
        math(EXPR index "${index} + 1")
      endif()
      add_test(NAME ${test} COMMAND ${cmd} $<TARGET_FILE:${name}>)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${test_env}"
                                              ENVIRONMENT_MODIFICATION "${DROVANE_LSAN_ENV}")
      foreach(entry ${DROVANE_TEST_COSTS})
        if(entry MATCHES "^${name}=([0-9]+)$")
          set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
        endif()
      endforeach()
      if(NOT in_set)
        set_tests_properties(${test} PROPERTIES DISABLED TRUE)
      endif()
    endforeach()
  elseif(T_SHARDS)
    message(FATAL_ERROR "${name}: SHARDS is for programs run through a wrapper (each case list of a plain "
                        "program is a test of its own already)")
  elseif(in_set)
    # NO_PRETTY_VALUES: a case is named as the test program names it (its name
    # generator's name), never by the bytes of its parameter. Lists inside
    # PROPERTIES reach the generated test script escaped. Listing the cases of
    # a sanitizer build on a busy machine can take far beyond the default 5 s.
    set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT_MODIFICATION "${DROVANE_LSAN_ENV}")
    if(T_LABELS)
      list(JOIN T_LABELS "\\;" labels)
      list(APPEND props LABELS "${labels}")
    endif()
    if(env)
      list(JOIN env "\\;" env)
      list(APPEND props ENVIRONMENT "${env}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120
                         PROPERTIES ${props})
  endif()
endfunction()

# drovane_xvfb_variant(<test> <program> FILTER <gtest filter> ENVIRONMENT <VAR=value>...)
#
# One more test of a test program that runs under Xvfb: the cases that match
# FILTER, on a private Xvfb set up by ENVIRONMENT (XVFB_SCREEN, XVFB_ARGS), in
# the ThreadSanitizer set as well.
function(drovane_xvfb_variant test program)
  cmake_parse_arguments(V "" "FILTER" "ENVIRONMENT" ${ARGN})
  set(env ${V_ENVIRONMENT})
  if(DROVANE_TSAN)
    list(APPEND env "TSAN_OPTIONS=suppressions=${DROVANE_TSAN_SUPPRESSIONS}:second_deadlock_stack=1:history_size=4")
  endif()
  add_test(NAME ${test} COMMAND ${DROVANE_TEST_TOOLS}/with-xvfb $<TARGET_FILE:${program}> --gtest_filter=${V_FILTER})
  set_tests_properties(${test} PROPERTIES TIMEOUT 300 LABELS tsan ENVIRONMENT "${env}"
                                          ENVIRONMENT_MODIFICATION "${DROVANE_LSAN_ENV}")
endfunction()

# drovane_library(<short-name> [DEPS ...])
#
# libs/<dir>/src/**/*.cpp becomes the static library drovane_<short-name>
# (alias drovane::<short-name>) with libs/<dir>/include as its public include
# folder. Test folders libs/<dir>/tests/*/CMakeLists.txt are added, and so is
# libs/<dir>/tests/CMakeLists.txt when present.
function(drovane_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(drovane_${name} STATIC ${srcs})
    target_include_directories(drovane_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(drovane_${name} PUBLIC ${L_DEPS})
  else()
    add_library(drovane_${name} INTERFACE)
    target_include_directories(drovane_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(drovane_${name} INTERFACE ${L_DEPS})
  endif()
  add_library(drovane::${name} ALIAS drovane_${name})
  if(DROVANE_FUZZ)
    return()
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/tests)
  endif()
  file(GLOB test_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/CMakeLists.txt)
  foreach(f ${test_lists})
    get_filename_component(d ${f} DIRECTORY)
    get_filename_component(leaf ${d} NAME)
    add_subdirectory(${d} ${CMAKE_CURRENT_BINARY_DIR}/tests-${leaf})
  endforeach()
endfunction()

# drovane_runtime_first()
#
# Puts the C++ runtime first among the libraries of every program defined so
# far. C++23 code emits its own weak copies of std::string's members (the
# runtime's explicit instantiations are declared for C++17 and earlier only),
# and prebuilt libraries such as GoogleTest, built for an older standard, call
# the runtime's copies. With the runtime last, the linker meets the first
# static library member that happens to hold such a copy and pulls in that
# whole member, and all it needs in turn (the websocket client included), to
# supply a destructor. With the runtime first those symbols are settled by it,
# and a program links only the members it really uses.
function(drovane_runtime_first)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        get_target_property(libs ${t} LINK_LIBRARIES)
        if(NOT libs)
          set(libs)
        endif()
        set_property(TARGET ${t} PROPERTY LINK_LIBRARIES stdc++ ${libs})
      endif()
    endforeach()
  endwhile()
endfunction()

# drovane_list_test_programs()
#
# Writes test_programs.txt into the build folder: one line per test program
# of this build kind, its target name and its file, tab-separated.
# scripts/test reads it to build only the programs whose tests it runs.
function(drovane_list_test_programs)
  get_property(programs GLOBAL PROPERTY DROVANE_TEST_PROGRAMS)
  set(lines "")
  foreach(t ${programs})
    string(APPEND lines "${t}\t$<TARGET_FILE:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_programs.txt CONTENT "${lines}")
endfunction()
