# drovane_test(<name> SOURCES ... [LIBS ...] [XVFB] [NETNS] [TIMEOUT s] [LABELS ...])
#
# Plain tests are discovered case by case so ctest can run them in parallel.
# XVFB runs the whole binary under a private Xvfb server; NETNS runs it in a
# fresh network namespace (needed by anything that binds the fixed gate ports).
set(DROVANE_TEST_TOOLS ${CMAKE_SOURCE_DIR}/tests/tools)
function(drovane_test name)
  cmake_parse_arguments(T "XVFB;NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE DROVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             DROVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_XVFB OR T_NETNS)
    set(cmd)
    if(T_NETNS)
      list(APPEND cmd ${DROVANE_TEST_TOOLS}/in-netns)
    endif()
    if(T_XVFB)
      list(APPEND cmd ${DROVANE_TEST_TOOLS}/with-xvfb)
    endif()
    add_test(NAME ${name} COMMAND ${cmd} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 120  # listing a test binary can take long on a loaded machine
                         PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endif()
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
