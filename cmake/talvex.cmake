# Shared build helpers for every module.

# Warnings for our own code; -Werror keeps the tree clean.
function(talvex_warnings target)
  if(TALVEX_FUZZ)
    # The fuzz build uses clang; the warning gate is the main build's.
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    # GCC 12 at -O3 warns of overlapping copies inside std::string's own
    # inlined code (a known false positive of its -Wrestrict): left a warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

# Headers: every target includes from the repository root and include/;
# an ISOLATED one only from include/ and its PRIVATE_INCLUDES (the simulator,
# which must not be able to include driver code).
# talvex_library(name SOURCES ... [DEPS ...] [INCLUDES ...] [ISOLATED] [PRIVATE_INCLUDES ...])
function(talvex_library name)
  cmake_parse_arguments(A "ISOLATED" "" "SOURCES;DEPS;INCLUDES;PRIVATE_INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  talvex_warnings(${name})
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
  if(A_ISOLATED)
    target_link_libraries(${name} PUBLIC ${A_DEPS} talvex_include_shared Threads::Threads)
    target_include_directories(${name} PRIVATE ${A_PRIVATE_INCLUDES})
  else()
    target_link_libraries(${name} PUBLIC ${A_DEPS} talvex_include Threads::Threads)
  endif()
endfunction()

# The precompiled header every test source shares: GoogleTest and the
# standard headers most tests include. System headers only, so that it adds
# nothing to what a source may reach (the simulator's tests stay isolated).
function(talvex_test_pch)
  if(TARGET talvex_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/talvex_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled header's own source: nothing but the header.\n")
  endif()
  add_library(talvex_test_pch OBJECT ${src})
  set_property(TARGET talvex_test_pch PROPERTY POSITION_INDEPENDENT_CODE OFF)
  talvex_warnings(talvex_test_pch)
  target_link_libraries(talvex_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(talvex_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstring> <deque> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <random> <set> <sstream> <string> <thread> <vector>)
endfunction()

# talvex_test_objects(name SOURCES ... [DEPS ...])
# Fixture objects several test programs share, compiled once as a test source.
function(talvex_test_objects name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  talvex_warnings(${name})
  talvex_test_pch()
  target_precompile_headers(${name} REUSE_FROM talvex_test_pch)
  set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest talvex_include Threads::Threads)
endfunction()

# talvex_fixture(out source [CREATE] [DEPS ...])
# A test fixture (some folder's tests/support/*.cpp) listed by several programs
# is compiled once per build, not once per program (the library's host-process
# fixture was compiled 21 times): `out` is set to its objects in the folder's
# fixture library where the folder's tests built one, else in a library of its
# own, made on first use with CREATE from that user's DEPS; otherwise to the
# source itself. The fixtures' one build-wide define is the host the system
# tests start.
function(talvex_fixture out src)
  cmake_parse_arguments(A "CREATE" "" "DEPS" ${ARGN})
  get_filename_component(abs ${src} ABSOLUTE)
  set(${out} ${abs} PARENT_SCOPE)
  if(NOT abs MATCHES "^${PROJECT_SOURCE_DIR}/(.+)/tests/support/([^/]+)\\.cpp$")
    return()
  endif()
  string(REPLACE "/" "_" rel "${CMAKE_MATCH_1}")
  set(stem ${CMAKE_MATCH_2})
  set(folder ${rel}_test_support)
  if(TARGET ${folder})
    get_target_property(folder_sources ${folder} SOURCES)
    if(abs IN_LIST folder_sources)
      set(${out} "$<FILTER:$<TARGET_OBJECTS:${folder}>,INCLUDE,/tests/support/${stem}\\.cpp\\.o$>" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(own ${rel}_test_fixture_${stem})
  if(NOT TARGET ${own})
    if(NOT A_CREATE)
      return()
    endif()
    talvex_test_objects(${own} SOURCES ${abs} DEPS ${A_DEPS})
    target_compile_definitions(${own} PRIVATE TALVEX_HOST_BINARY="${TALVEX_HOST_BINARY}")
  endif()
  set(${out} "$<TARGET_OBJECTS:${own}>" PARENT_SCOPE)
endfunction()

# talvex_test(name SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable, registered with CTest as one test.
function(talvex_test name)
  if(NOT TALVEX_TESTS)
    return()
  endif()
  if(TALVEX_TEST_SELECT AND NOT name MATCHES "${TALVEX_TEST_SELECT}")
    return()
  endif()
  if(TALVEX_TEST_EXCLUDE AND name MATCHES "${TALVEX_TEST_EXCLUDE}")
    return()
  endif()
  cmake_parse_arguments(A "ISOLATED" "TIMEOUT;SUPPORT_NAME" "SOURCES;DEPS;LABELS;PRIVATE_INCLUDES;SUPPORT" ${ARGN})
  set(targets ${name})
  # Shared fixtures are compiled once per folder, not once per program: CI
  # machines have two cores and little disk.
  if(A_SUPPORT AND NOT TARGET ${A_SUPPORT_NAME})
    add_library(${A_SUPPORT_NAME} OBJECT ${A_SUPPORT})
    list(APPEND targets ${A_SUPPORT_NAME})
  endif()
  # Fixtures of a tests/support/ folder listed among the sources: compiled once
  # per build for every program that lists them.
  set(own_sources)
  set(fixtures)
  foreach(s IN LISTS A_SOURCES)
    if(NOT A_ISOLATED)
      talvex_fixture(s ${s} CREATE DEPS ${A_DEPS})
    endif()
    if(s MATCHES "^\\$<")
      list(APPEND fixtures "${s}")
    else()
      list(APPEND own_sources "${s}")
    endif()
  endforeach()
  add_executable(${name} ${own_sources})
  set_property(GLOBAL APPEND PROPERTY TALVEX_TEST_TARGETS ${name})
  talvex_test_pch()
  foreach(t IN LISTS targets)
    talvex_warnings(${t})
    # GoogleTest and the standard headers the tests use cost each test source
    # more to parse than its own code: parsed once per build instead.
    target_precompile_headers(${t} REUSE_FROM talvex_test_pch)
    # One code model for programs and their fixtures, as the header was built.
    set_property(TARGET ${t} PROPERTY POSITION_INDEPENDENT_CODE OFF)
    if(A_ISOLATED)
      target_link_libraries(${t} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock talvex_include_shared
                            Threads::Threads)
      target_include_directories(${t} PRIVATE ${A_PRIVATE_INCLUDES})
    else()
      target_link_libraries(${t} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock talvex_include
                            Threads::Threads)
    endif()
  endforeach()
  if(fixtures)
    target_sources(${name} PRIVATE ${fixtures})
  endif()
  if(A_SUPPORT)
    # After the program's own objects: a weak double of the program's own wins
    # over a folder-wide one, as the first definition the linker meets.
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${A_SUPPORT_NAME}>)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=second_deadlock_stack=1;TALVEX_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(name IN_LIST TALVEX_LONG_TESTS)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
endfunction()

# Sources of a module: every .cpp below `dir`, except tests/, tools/ and fuzz/ folders.
function(talvex_glob_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "/tools/")
  list(FILTER srcs EXCLUDE REGEX "/fuzz/")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# A module library from every source below the current directory; an empty
# module becomes an interface library so that dependents still configure.
function(talvex_module name)
  cmake_parse_arguments(A "ISOLATED" "" "DEPS;PRIVATE_INCLUDES" ${ARGN})
  talvex_glob_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  set(iso)
  if(A_ISOLATED)
    set(iso ISOLATED PRIVATE_INCLUDES ${A_PRIVATE_INCLUDES})
  endif()
  if(srcs)
    talvex_library(${name} SOURCES ${srcs} DEPS ${A_DEPS} ${iso})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS} talvex_include Threads::Threads)
  endif()
endfunction()

# Tests of every tests/ folder below the current directory (up to two folders
# down, as driver/platform/services/tests): each tests/test_*.cpp
# is one test program, linked with that folder's tests/support/*.cpp (shared
# fixtures and doubles) and DEPS.
function(talvex_module_tests)
  cmake_parse_arguments(A "ISOLATED" "PREFIX" "DEPS;PRIVATE_INCLUDES" ${ARGN})
  set(iso)
  if(A_ISOLATED)
    set(iso ISOLATED PRIVATE_INCLUDES ${A_PRIVATE_INCLUDES})
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/*/tests/test_*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/test_*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  list(REMOVE_DUPLICATES tests)
  foreach(t IN LISTS tests)
    get_filename_component(tdir ${t} DIRECTORY)
    get_filename_component(tname ${t} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${tdir})
    string(REPLACE "/tests" "" rel "${rel}")
    string(REPLACE "/" "_" rel "${rel}")
    file(GLOB support CONFIGURE_DEPENDS ${tdir}/support/*.cpp)
    talvex_test(${rel}_${tname} SOURCES ${t} SUPPORT ${support} SUPPORT_NAME ${rel}_test_support DEPS ${A_DEPS} ${iso})
  endforeach()
endfunction()

# talvex_bench(name SOURCES ... [DEPS ...])
# A benchmark program; ./bench.sh runs every one of them from an optimised build.
function(talvex_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  # Test fixtures (tests/support/*.cpp) come from the objects the tests
  # compiled, where the tests are built.
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    talvex_fixture(s ${s})
    list(APPEND srcs "${s}")
  endforeach()
  add_executable(${name} ${srcs})
  talvex_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} talvex_include Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
