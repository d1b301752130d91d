# Component discovery and test/bench/fuzz registration.
set(KQ_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

function(kq_add_component_dirs)
  set(found)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(APPEND found ${lists})
  endforeach()
  list(SORT found)
  foreach(lst ${found})
    get_filename_component(dir ${lst} DIRECTORY)
    if(NOT KQ_TESTS AND dir MATCHES "^tests")
      continue()
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# kq_library(name [SOURCES ...] [GLOB] [LIBS ...] [INCLUDES ...])
# GLOB adds every *.cpp/*.c/*.S of the current folder.
function(kq_library name)
  cmake_parse_arguments(A "GLOB" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(srcs ${A_SOURCES})
  if(A_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS *.cpp *.c *.S)
    list(APPEND srcs ${globbed})
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
  kq_warnings(${name})
  kq_unity(${name})
endfunction()

# kq_unity(target): compiles the target's sources in batches, so the headers they share are parsed
# once per batch instead of once per file. A file that cannot share a unit (its own macros before
# its includes, names clashing with another file's internal ones) sets SKIP_UNITY_BUILD_INCLUSION.
option(KQ_UNITY "Compile libraries in batches of files" ON)
function(kq_unity target)
  if(KQ_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                                               UNITY_BUILD_UNIQUE_ID KQ_UNITY_ID)
  endif()
endfunction()

function(kq_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers>)
endfunction()

# kq_halves(out libs...): the libraries a test, benchmark or fuzzer links, completed across the seam
# between the runtime (kq_runtime) and the GPU library (kq_bridge and its components), which call
# each other but link neither the other. Naming both links them as one group; naming the runtime
# alone adds the stand-in of an absent GPU library (tests/seam); anything else adds the stand-in of
# the runtime's services, for GPU-library components tested alone.
function(kq_halves out)
  set(libs ${ARGN})
  if("kq_runtime" IN_LIST libs AND "kq_bridge" IN_LIST libs)
    list(REMOVE_ITEM libs kq_runtime kq_bridge)
    list(APPEND libs "$<LINK_GROUP:RESCAN,kq_runtime,kq_bridge>")
  elseif("kq_runtime" IN_LIST libs)
    list(APPEND libs kq_gpu_absent)
  else()
    list(APPEND libs kq_runtime_services_standin)
  endif()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# kq_seam_group(var group libs...): the executable of `group` for a target linking `libs`. The
# targets of one executable link the same halves of the runtime seam: ones with both halves and ones
# with a stand-in of either half go to executables of their own.
function(kq_seam_group var group)
  if("kq_gpu_absent" IN_LIST ARGN)
    string(APPEND group _runtime_only)
  elseif("kq_runtime_services_standin" IN_LIST ARGN)
    string(APPEND group _gpu_only)
  endif()
  set(${var} ${group} PARENT_SCOPE)
endfunction()

# kq_test(name SOURCES ... [LIBS ...] [LABELS ...] [ENV VAR=value ...] [TIMEOUT s] [WHOLE] [TSAN]
#         [FRESH gtest-filter] [GROUP executable] [INCLUDES dirs...] [TSAN_CASES gtest-filter])
# LABELS: "window" needs the X display started by the test command; "vulkan" needs lavapipe;
# "timed" measures a real-time bound (a callback gap, a deadline kept): such tests run one at a time.
# Every test executable is one CTest test: its cases run in one process (KQ_TEST_PER_CASE makes each
# case a test of its own). WHOLE keeps an executable whole even then. FRESH names the cases that
# need a process of their own (ones that check what a process reports or reads only once); in a
# group they run one by one from the group's executable.
# GROUP compiles the test's sources into one executable shared with the other tests of its folder
# that name the same group, in batches (unity), so the headers and templates they share are compiled
# once per batch; the test stays a CTest test of its own, running its own cases (read from its
# sources) in a process of its own with its own environment. Tests that link a stand-in of either
# half of the runtime seam join a second executable of the group. KQ_TEST_TARGET is set to the
# target that holds the test's sources, for the caller's own options.
# TSAN also builds and runs the test in the thread-sanitizer tree (KQ_TSAN), where only such tests
# exist; a case that cannot run there (guest code, the guest address range) skips itself with
# KQ_SKIP_UNDER_TSAN from tests/sanitizer.h.
# TSAN_CASES (a gtest filter) limits what runs there to the cases that exercise threads; the others
# would only run ten times slower.
# In the fuzz tree a test is only declared (never built or registered), so folders may set
# properties on their test targets without caring which tree they are in.
if(KQ_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The cold-run costs of the longest tests (tests/test_costs.txt), so CTest starts them first.
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/test_costs.txt costs REGEX "^[A-Za-z0-9_]+ [0-9]+$")
  foreach(line ${costs})
    string(REPLACE " " ";" line ${line})
    list(GET line 0 test)
    list(GET line 1 seconds)
    set(KQ_TEST_COST_${test} ${seconds})
    list(APPEND KQ_TEST_COSTS ${test})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/test_costs.txt)
  # A name left behind by a renamed or merged test would quietly order nothing.
  function(kq_check_test_costs)
    get_property(costed GLOBAL PROPERTY KQ_TESTS_COSTED)
    set(unknown ${KQ_TEST_COSTS})
    list(REMOVE_ITEM unknown ${costed})
    if(unknown)
      message(FATAL_ERROR "tests/test_costs.txt names tests that do not exist: ${unknown}")
    endif()
  endfunction()
  if(NOT KQ_TSAN AND NOT KQ_FUZZ AND NOT KQ_TEST_PER_CASE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kq_check_test_costs)
  endif()
endif()
# Every test runs through tests/cpu_seconds.sh, which notes its processor seconds when the test
# command asks (KQ_TEST_CPU_LOG).
set(KQ_TEST_LAUNCHER bash ${CMAKE_SOURCE_DIR}/tests/cpu_seconds.sh)
# kq_test_slots(var labels): the test's share of CTest's slots. The test command runs CTest with two
# slots a core: a test takes two, one labelled "waits" (its time goes to timeouts and peers it waits
# for, not to the processor) takes one, so waiting tests run beside the others without crowding the
# cores.
function(kq_test_slots var labels)
  if("waits" IN_LIST labels)
    set(${var} PROCESSORS 1 PARENT_SCOPE)
  else()
    set(${var} PROCESSORS 2 PARENT_SCOPE)
  endif()
endfunction()

function(kq_test name)
  if(NOT KQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "WHOLE;TSAN" "TIMEOUT;FRESH;GROUP;TSAN_CASES" "SOURCES;LIBS;LABELS;ENV;INCLUDES" ${ARGN})
  set(KQ_TEST_TARGET ${name} PARENT_SCOPE)
  kq_halves(A_LIBS ${A_LIBS})
  if(KQ_FUZZ OR (KQ_TSAN AND NOT A_TSAN))
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
    return()
  endif()
  # A hang guard, not a speed target: the heaviest scene runs take many minutes on a loaded machine.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 1500)
  endif()
  # Every shader translation in a test checks the IR after each step, as builds with assertions do.
  list(APPEND A_ENV KQ_SHADER_CHECKS=1)
  kq_test_slots(slots "${A_LABELS}")
  # Window tests run one at a time, so typed keys reach the window that waits for them, each on an X
  # server of its own: other tests' windows open on the shared display, and one mapped over a window
  # a test reads back would hide its pixels.
  # Timed tests run one at a time, so their bounds meet the load of the other tests only.
  set(lock)
  if("window" IN_LIST A_LABELS AND "timed" IN_LIST A_LABELS)
    message(FATAL_ERROR "kq_test(${name}): a test takes one lock: \"window\" or \"timed\"")
  elseif("window" IN_LIST A_LABELS)
    set(lock RESOURCE_LOCK x_display)
    list(APPEND A_ENV KQ_TEST_PRIVATE_X=1)
  elseif("timed" IN_LIST A_LABELS)
    set(lock RESOURCE_LOCK real_time)
  endif()
  if(KQ_TSAN AND A_TSAN_CASES)
    kq_tsan_sources(A_SOURCES ${name} ${A_TSAN_CASES} ${A_SOURCES})
  endif()
  # The sanitizer tree runs other cases at other speeds: its tests keep CTest's own order.
  set(cost)
  if(DEFINED KQ_TEST_COST_${name} AND NOT KQ_TSAN)
    set(cost COST ${KQ_TEST_COST_${name}})
    set_property(GLOBAL APPEND PROPERTY KQ_TESTS_COSTED ${name})
  endif()
  set(sources)
  foreach(source ${A_SOURCES})
    kq_shared_fixture(source ${source})
    list(APPEND sources ${source})
  endforeach()
  # Per-case registration keeps one executable per test.
  # WHOLE matters only there: in a group the test's cases already run in one process.
  if(A_GROUP AND NOT KQ_TEST_PER_CASE)
    if(A_SOURCES MATCHES "\\.c(;|$)")
      message(FATAL_ERROR "kq_test(${name}): a test with C units keeps an executable of its own")
    endif()
    kq_test_suites(filter ${name} ${A_GROUP} ${A_SOURCES})
    if(A_FRESH)
      string(APPEND filter "-${A_FRESH}")
    endif()
    if(KQ_TSAN AND A_TSAN_CASES)
      set(filter ${A_TSAN_CASES})
    endif()
    kq_seam_group(A_GROUP ${A_GROUP} ${A_LIBS})
    if(NOT TARGET ${A_GROUP})
      kq_test_executable(${A_GROUP})
    endif()
    # A fixture listed by several tests of the group is compiled and linked once, whichever
    # folder names it.
    set(paths)
    foreach(source ${sources})
      if(NOT source MATCHES "^\\$")
        get_filename_component(source ${source} ABSOLUTE)
      endif()
      list(APPEND paths ${source})
    endforeach()
    set(sources ${paths})
    get_property(added TARGET ${A_GROUP} PROPERTY KQ_GROUP_SOURCES)
    list(REMOVE_ITEM sources ${added})
    target_sources(${A_GROUP} PRIVATE ${sources})
    set_property(TARGET ${A_GROUP} APPEND PROPERTY KQ_GROUP_SOURCES ${sources})
    target_link_libraries(${A_GROUP} PRIVATE ${A_LIBS})
    target_include_directories(${A_GROUP} PRIVATE ${A_INCLUDES})
    set(KQ_TEST_TARGET ${A_GROUP} PARENT_SCOPE)
    add_test(NAME ${name} COMMAND ${KQ_TEST_LAUNCHER} ${name} $<TARGET_FILE:${A_GROUP}> --gtest_brief=1
             --gtest_filter=${filter})
    # A filter that matches nothing would pass without running a case.
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ENVIRONMENT "${A_ENV}" ${lock} ${cost}
                         ${slots} FAIL_REGULAR_EXPRESSION "\\] 0 tests from")
    # Cases that need a process of their own run one by one from the group's executable.
    if(A_FRESH)
      kq_test_cases(${A_GROUP} ${name} "${A_FRESH}" ${A_TIMEOUT} "${lock}" "${A_LABELS}" "${A_ENV}")
    endif()
    return()
  endif()
  add_executable(${name} ${sources})
  kq_test_executable(${name} ${A_LIBS})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  if(A_WHOLE OR NOT KQ_TEST_PER_CASE)
    # One process runs every case of the executable: most of a case's time is the start-up it
    # shares with the others (the Vulkan device, pipelines, the guest address space).
    set(filter)
    if(A_FRESH)
      set(filter --gtest_filter=-${A_FRESH})
    endif()
    if(KQ_TSAN AND A_TSAN_CASES)
      set(filter --gtest_filter=${A_TSAN_CASES})
    endif()
    add_test(NAME ${name} COMMAND ${KQ_TEST_LAUNCHER} ${name} $<TARGET_FILE:${name}> --gtest_brief=1 ${filter})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ENVIRONMENT "${A_ENV}" ${lock}
                         ${cost} ${slots})
    if(KQ_TSAN AND A_TSAN_CASES)
      set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "\\] 0 tests from")
    endif()
    if(NOT A_FRESH)
      return()
    endif()
  endif()
  kq_test_cases(${name} ${name} "${A_FRESH}" ${A_TIMEOUT} "${lock}" "${A_LABELS}" "${A_ENV}")
endfunction()

# kq_test_group_options(var group): the kq_test options a folder's own test function passes on from
# the arguments it parsed (A_TSAN, A_TSAN_CASES, A_FRESH, A_OWN): the test joins `group` unless OWN.
function(kq_test_group_options var group)
  set(options)
  if(A_TSAN)
    list(APPEND options TSAN)
  endif()
  if(A_TSAN_CASES)
    list(APPEND options TSAN_CASES ${A_TSAN_CASES})
  endif()
  if(A_FRESH)
    list(APPEND options FRESH ${A_FRESH})
  endif()
  if(NOT A_OWN)
    list(APPEND options GROUP ${group})
  endif()
  set(${var} ${options} PARENT_SCOPE)
endfunction()

# kq_test_cases(target test fresh timeout lock labels env): registers the cases of the executable
# `target` (only those matching `fresh`, when given) as CTest tests of their own, one process each.
# Per-case registration cannot carry list values: a test keeps its first label (a window test
# still takes the display lock); an environment of several variables is set on the cases by a
# script CTest runs after their discovery.
function(kq_test_cases target test fresh timeout lock labels env)
  # Only non-empty properties are passed: an empty value would shift the property list.
  kq_test_slots(slots "${labels}")
  set(props TIMEOUT ${timeout} ${lock} ${slots})
  if(labels)
    list(GET labels 0 label)
    list(APPEND props LABELS ${label})
  endif()
  list(LENGTH env n_env)
  if(n_env EQUAL 1)
    list(APPEND props ENVIRONMENT ${env})
  endif()
  set(filter)
  if(fresh AND NOT KQ_TEST_PER_CASE)
    set(filter TEST_FILTER ${fresh})
  endif()
  gtest_discover_tests(${target} ${filter} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${test}_cases
                       PROPERTIES ${props})
  if(n_env GREATER 1)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${test}_cases_env.cmake)
    file(CONFIGURE OUTPUT ${script} CONTENT
"foreach(case IN LISTS ${test}_cases)\n  set_tests_properties(\"\${case}\" PROPERTIES ENVIRONMENT \"${env}\")\nendforeach()\n" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# kq_test_paths(target): KQ_SOURCE_DIR and KQ_BINARY_DIR for the target's sources, from a header
# generated in the build tree ("kq_test_paths.h"). Kept out of the compile line so that the units
# that do not use them compile the same in every checkout and share the compiler cache.
function(kq_test_paths target)
  set(dir ${CMAKE_BINARY_DIR}/kq_test_paths)
  file(CONFIGURE OUTPUT ${dir}/kq_test_paths.h CONTENT
"#pragma once\n#define KQ_SOURCE_DIR \"@CMAKE_SOURCE_DIR@\"\n#define KQ_BINARY_DIR \"@CMAKE_BINARY_DIR@\"\n" @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# kq_test_executable(target [libs...]): what every test executable has; creates it when it does not
# exist yet (a group, filled by its tests).
function(kq_test_executable target)
  if(NOT TARGET ${target})
    add_executable(${target})
  endif()
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(KQ_TSAN)
    add_dependencies(tsan_tests ${target})
  endif()
  kq_test_compile(${target})
endfunction()

# kq_test_compile(target): how test code compiles: unoptimized, with the precompiled GoogleTest
# header, and all of a target's units in one batch: a unit's time is almost all the headers and
# templates it shares with the others, so a batch of thirty test files costs about what one does.
# File-local names therefore live in a namespace named after their file.
function(kq_test_compile target)
  kq_test_paths(${target})
  kq_warnings(${target})
  kq_gtest_pch(${target})
  target_compile_options(${target} PRIVATE ${KQ_TEST_OPTIMIZE})
  # A test unit allocates most of its compiler memory for good (templates, test bodies): GCC's
  # collector, started at 128 MiB, would spend a tenth of the compile finding little to free.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=1048576>)
  if(KQ_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0 UNITY_BUILD_UNIQUE_ID KQ_UNITY_ID)
  endif()
endfunction()

# kq_tsan_sources(var test filter sources...): the sources the thread-sanitizer tree compiles for a
# test whose cases there are `filter` (TSAN_CASES): a unit whose every case the filter leaves out is
# dropped. Units without plain cases (helpers, fixtures, parameterized or typed cases, a global test
# environment) stay, and so does every unit when the filter holds more than plain names and wildcards.
function(kq_tsan_sources var test filter)
  # Patterns before the first "-" select; the ones after it only exclude.
  string(REGEX REPLACE "-.*" "" positive "${filter}")
  string(REPLACE ":" ";" patterns "${positive}")
  set(regexes)
  foreach(pattern ${patterns})
    if(NOT pattern MATCHES "^[A-Za-z0-9_.*?]+$")
      set(${var} ${ARGN} PARENT_SCOPE)
      return()
    endif()
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    list(APPEND regexes "^${regex}$")
  endforeach()
  if(NOT regexes)
    set(${var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(space "[ \t\r\n]*")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  set(kept)
  set(selected FALSE)
  foreach(source ${ARGN})
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "_fixture\\.cpp$" OR NOT EXISTS ${path})
      list(APPEND kept ${source})
      continue()
    endif()
    file(READ ${path} text)
    string(REGEX MATCHALL "(TEST|TEST_F)\\(${space}${id}${space},${space}${id}${space}\\)" found "${text}")
    if(text MATCHES "(TEST_P|TYPED_TEST|TYPED_TEST_P)\\(" OR text MATCHES "AddGlobalTestEnvironment")
      list(APPEND kept ${source})
      set(selected TRUE)
      continue()
    endif()
    if(NOT found)
      list(APPEND kept ${source})
      continue()
    endif()
    set(keep FALSE)
    foreach(match ${found})
      string(REGEX REPLACE "^[A-Z_]+\\(${space}(${id})${space},${space}(${id}).*" "\\1.\\2" case "${match}")
      foreach(regex ${regexes})
        if(case MATCHES "${regex}")
          set(keep TRUE)
          set(selected TRUE)
        endif()
      endforeach()
    endforeach()
    if(keep)
      list(APPEND kept ${source})
    endif()
  endforeach()
  if(NOT selected)
    message(FATAL_ERROR "kq_test(${test}): TSAN_CASES ${filter} selects no case of its sources")
  endif()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# kq_test_suites(var test group sources...): the GoogleTest filter naming the cases the sources
# define. A test whose suites are named through macros, or that sets up a global test environment
# (which would run for every test of the group), cannot join one.
function(kq_test_suites var test group)
  set(filter)
  foreach(source ${ARGN})
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "_fixture\\.cpp$")
      continue()
    endif()
    get_filename_component(source ${source} ABSOLUTE)
    file(READ ${source} text)
    if(text MATCHES "AddGlobalTestEnvironment" OR text MATCHES "\n[A-Za-z][^\n]* = \\[\\] *{[^}]*setenv"
       OR text MATCHES "\n[A-Za-z][^\n]* = (std::)?setenv\\(")
      message(FATAL_ERROR "kq_test(${test}): ${source} sets up the process for all its cases (a global test environment "
              "or a variable set at start-up); it cannot join group ${group}")
    endif()
    set(space "[ \t\r\n]*")
    set(id "[A-Za-z_][A-Za-z0-9_]*")
    string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${space}${id}${space},${space}${id}${space}\\)"
           found "${text}")
    foreach(match ${found})
      string(REGEX REPLACE "^[A-Z_]+\\(${space}(${id})${space},${space}(${id}).*" "\\1;\\2" parts "${match}")
      list(GET parts 0 suite)
      list(GET parts 1 case)
      if(suite MATCHES "^[A-Z0-9_]+$")
        message(FATAL_ERROR "kq_test(${test}): suite ${suite} of ${source} looks like a macro; the test cannot join group ${group}")
      endif()
      # Plain, value-parameterized (Prefix/Suite.Case/Param) and typed (Suite/N.Case) names.
      string(APPEND filter "${suite}.${case}:*/${suite}.${case}/*:${suite}/*.${case}:")
    endforeach()
  endforeach()
  if(NOT filter)
    message(FATAL_ERROR "kq_test(${test}): no test case found in its sources for group ${group}")
  endif()
  string(REGEX REPLACE ":$" "" filter "${filter}")
  set(${var} ${filter} PARENT_SCOPE)
endfunction()

# kq_gtest_pch(target): the test compiles with one precompiled GoogleTest header shared by every
# test of the tree. GCC and clang take it only with the code-generation options it was built with,
# so every test compiles as position-independent code (-fPIC, which a position-independent executable
# links as well) and without strict aliasing (the GPU library's bit fields need it off, and GCC takes
# the aliasing rule of a test's code from the header). A test of the Vulkan layer takes that layer's header instead (kq_reuse_vulkan_pch).
function(kq_gtest_pch target)
  # The fuzz tree only declares tests and has no header to share.
  if(NOT TARGET kq_gtest_pch)
    return()
  endif()
  # The header is C++ only: a test with C units of its own compiles without it.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(sources)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM kq_gtest_pch)
  target_compile_options(${target} PRIVATE -fPIC -fno-strict-aliasing)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KQ_PCH_LAUNCHER}")
  endif()
endfunction()

# kq_test_vk_layer(target source layer description dir_var): a Vulkan layer of the tests (a module built
# from `source`, on the loader chain of tests/gpu/pelorin/video_core/test_vk_layer.h) with its
# manifest in a folder of the build tree, which `dir_var` names for the tests that enable it.
function(kq_test_vk_layer target source layer description dir_var)
  add_library(${target} MODULE ${source})
  target_link_libraries(${target} PRIVATE Vulkan::Headers)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/gpu/pelorin/video_core)
  get_filename_component(stem ${source} NAME_WE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${stem})
  file(GENERATE OUTPUT ${dir}/${target}.json CONTENT
"{\"file_format_version\": \"1.1.2\", \"layer\": {\"name\": \"${layer}\", \"type\": \"GLOBAL\",
\"library_path\": \"$<TARGET_FILE:${target}>\", \"api_version\": \"1.3.0\",
\"implementation_version\": \"1\", \"description\": \"${description}\"}}
")
  set(${dir_var} ${dir} PARENT_SCOPE)
endfunction()

# kq_shared_fixture(var source): a fixture of another test folder (a *_fixture.cpp named by its full
# path), listed by the tests of many folders, compiles once per tree: `var` becomes its objects.
function(kq_shared_fixture var source)
  get_filename_component(dir "${source}" DIRECTORY)
  if(NOT source MATCHES "_fixture\\.cpp$" OR NOT IS_ABSOLUTE "${source}" OR dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    return()
  endif()
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
  string(MAKE_C_IDENTIFIER ${relative} id)
  set(objects kq_shared_${id})
  if(NOT TARGET ${objects})
    add_library(${objects} OBJECT EXCLUDE_FROM_ALL ${source})
    # Not linked to the libraries the fixture calls: their link lines belong to the tests.
    target_include_directories(${objects} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src
                               ${CMAKE_SOURCE_DIR}/gpu ${CMAKE_SOURCE_DIR}/gpu/pelorin)
    target_link_libraries(${objects} PRIVATE GTest::gtest)
    kq_warnings(${objects})
  endif()
  set(${var} $<TARGET_OBJECTS:${objects}> PARENT_SCOPE)
endfunction()

# kq_bench(name SOURCES ... [LIBS ...] [ARGS ...] [GROUP executable [OWN_UNIT]]): built with everything else,
# so a benchmark that no longer compiles or links fails the build; run only by the "bench" target
# (one after another, so their timings do not disturb each other), never by the tests. A benchmark
# that needs a display or a Vulkan device and has none says so in one line and exits 0.
# Its sources define its entry with KQ_BENCH_MAIN(name) (tests/bench_main.h); the executable's main
# runs the benchmark its first argument names.
# GROUP compiles the benchmark into one executable shared with the other benchmarks naming the same
# group, in batches (unity) of KQ_BENCH_BATCH units, so the headers and templates they share are
# compiled once per batch and the libraries linked once; its file-local names therefore live in a
# namespace named after its file. The benchmark keeps its own name: its line in benchmarks.txt and
# its run_<name> target start the group's executable with that name. As for tests, benchmarks that
# link a stand-in of either half of the runtime seam join a second executable of the group, and
# benchmarks that count allocations (tests/allocation_counter.h replaces the global operator new)
# a third, in one unit. OWN_UNIT compiles the benchmark's sources outside the batches (macros of its
# own before its includes). Without GROUP the benchmark keeps an executable of its own (the caller says
# why: C units, its own compile definitions or precompiled header). KQ_BENCH_TARGET is set to the
# target that holds the benchmark's sources, for the caller's own options.
set(KQ_BENCH_BATCH 6 CACHE STRING "Benchmark units compiled in one batch")
function(kq_bench name)
  if(KQ_FUZZ)
    set(KQ_BENCH_TARGET ${name} PARENT_SCOPE)
    return()
  endif()
  cmake_parse_arguments(A "OWN_UNIT" "GROUP" "SOURCES;LIBS;ARGS" ${ARGN})
  kq_halves(A_LIBS ${A_LIBS})
  set(sources)
  set(entry FALSE)
  set(counted FALSE)
  foreach(source ${A_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND sources ${source})
    if(source MATCHES "\\.cpp$" AND EXISTS ${source})
      file(READ ${source} text)
      if(text MATCHES "KQ_BENCH_MAIN\\(${name}\\)")
        set(entry TRUE)
      endif()
      if(text MATCHES "#include \"allocation_counter.h\"")
        set(counted TRUE)
      endif()
    endif()
  endforeach()
  if(NOT entry)
    message(FATAL_ERROR "kq_bench(${name}): no source defines KQ_BENCH_MAIN(${name})")
  endif()
  if(NOT TARGET kq_bench_main)
    add_library(kq_bench_main OBJECT ${CMAKE_SOURCE_DIR}/tests/bench_main.cpp)
    set_target_properties(kq_bench_main PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  set(exclude)
  if(KQ_TSAN)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  if(NOT A_GROUP)
    add_executable(${name} ${exclude} ${sources})
    set(target ${name})
    set(select)
  else()
    if(A_SOURCES MATCHES "\\.c(;|$)")
      message(FATAL_ERROR "kq_bench(${name}): a benchmark with C units keeps an executable of its own")
    endif()
    kq_seam_group(target ${A_GROUP} ${A_LIBS})
    if(counted)
      string(APPEND target _allocations)
    endif()
    # Test doubles are objects, always linked: they would replace what another benchmark of the
    # executable takes from the real libraries.
    set(doubles)
    foreach(lib ${A_LIBS})
      if(TARGET ${lib})
        get_target_property(type ${lib} TYPE)
        if(type STREQUAL "OBJECT_LIBRARY")
          list(APPEND doubles ${lib})
        endif()
      endif()
    endforeach()
    list(SORT doubles)
    if(NOT TARGET ${target})
      add_executable(${target} ${exclude})
      set_target_properties(${target} PROPERTIES KQ_BENCH_DOUBLES "${doubles}")
      add_dependencies(bench ${target})
      if(KQ_UNITY)
        set(batch ${KQ_BENCH_BATCH})
        if(counted)
          set(batch 0)
        endif()
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch}
                                                   UNITY_BUILD_UNIQUE_ID KQ_UNITY_ID)
      endif()
    endif()
    get_target_property(group_doubles ${target} KQ_BENCH_DOUBLES)
    if(NOT "${group_doubles}" STREQUAL "${doubles}")
      message(FATAL_ERROR "kq_bench(${name}): links the test doubles \"${doubles}\", the other benchmarks of "
              "${target} \"${group_doubles}\"; it needs a group of its own")
    endif()
    # A source listed by several benchmarks of the group is compiled and linked once.
    get_property(added TARGET ${target} PROPERTY KQ_GROUP_SOURCES)
    if(added)
      list(REMOVE_ITEM sources ${added})
    endif()
    target_sources(${target} PRIVATE ${sources})
    set_property(TARGET ${target} APPEND PROPERTY KQ_GROUP_SOURCES ${sources})
    if(A_OWN_UNIT AND sources)
      set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    set(select ${name})
    set_property(TARGET ${target} APPEND PROPERTY KQ_BENCH_NAMES ${name})
    set_property(GLOBAL APPEND PROPERTY KQ_BENCH_GROUPS ${target})
  endif()
  target_link_libraries(${target} PRIVATE ${A_LIBS} kq_bench_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # An entry that ends without a return would return anything, where main returned 0.
  target_compile_options(${target} PRIVATE -Werror=return-type)
  kq_test_paths(${target})
  add_custom_target(run_${name} COMMAND ${target} ${select} ${A_ARGS} DEPENDS ${target} USES_TERMINAL)
  if(NOT A_GROUP)
    add_dependencies(bench ${target})
  endif()
  string(JOIN " " args ${select} ${A_ARGS})
  set_property(GLOBAL APPEND_STRING PROPERTY KQ_BENCH_LIST "${name} $<TARGET_FILE:${target}> ${args}\n")
  set(KQ_BENCH_TARGET ${target} PARENT_SCOPE)
endfunction()

# kq_write_bench_list(): after every component, the list the "bench" target runs (name, executable
# and arguments on each line).
function(kq_write_bench_list)
  get_property(list GLOBAL PROPERTY KQ_BENCH_LIST)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/benchmarks.txt CONTENT "${list}")
  # Each executable of several benchmarks holds every one listed for it and refuses a name it does
  # not hold (the check runs no benchmark).
  if(NOT KQ_TESTS OR KQ_TSAN)
    return()
  endif()
  get_property(groups GLOBAL PROPERTY KQ_BENCH_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    get_target_property(names ${group} KQ_BENCH_NAMES)
    list(LENGTH names count)
    if(count LESS 2)
      continue()
    endif()
    list(SORT names)
    string(JOIN ", " held ${names})
    add_test(NAME ${group}_entries COMMAND ${group} no_such_benchmark)
    set_tests_properties(${group}_entries PROPERTIES TIMEOUT 60 PROCESSORS 2 PASS_REGULAR_EXPRESSION
      "^${group}: no benchmark named \"no_such_benchmark\" \\(this executable holds: ${held}\\)\n$")
  endforeach()
endfunction()

# kq_fuzzer(name SOURCES ... [LIBS ...]): a libFuzzer target, built only in the KQ_FUZZ tree (clang).
# Each runs from its seed corpus folder, if any, for KQ_FUZZ_SECONDS from the environment (the test
# command shares a fixed time budget between all fuzzers that way), else for SECONDS (default 30).
function(kq_fuzzer name)
  if(NOT KQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  kq_halves(A_LIBS ${A_LIBS})
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  set(dirs ${work})
  if(A_CORPUS)
    list(APPEND dirs ${A_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND sh -c "exec \"$0\" -max_total_time=\${KQ_FUZZ_SECONDS:-${A_SECONDS}} \"$@\""
    $<TARGET_FILE:${name}> -rss_limit_mb=2048 -print_final_stats=1 ${dirs})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# kq_guest_program(name SOURCE file.c ENTRY symbol): a test guest program, built with gcc as a
# freestanding, position-independent shared object whose undefined symbols are the console services
# it imports; INCLUDES adds header folders (generated headers). Sets <name>_ELF in the caller's
# scope and adds the target guest_<name>.
set(KQ_GUEST_FLAGS -O2 -fPIC -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fvisibility=hidden -Wall -Wextra -Werror
    -nostdlib -shared -Wl,-z,now -Wl,--build-id=none)
function(kq_guest_program name)
  cmake_parse_arguments(A "" "SOURCE;ENTRY" "DEPENDS;INCLUDES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  list(TRANSFORM A_INCLUDES PREPEND -I)
  set(${name}_ELF ${out} PARENT_SCOPE)
  if(KQ_FUZZ)
    add_custom_target(guest_${name})
    return()
  endif()
  # Built with gcc in the clang trees too.
  set(cc ${CMAKE_C_COMPILER})
  if(NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
    find_program(KQ_GUEST_CC gcc REQUIRED)
    set(cc ${KQ_GUEST_CC})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${cc} ${KQ_GUEST_FLAGS} -Wl,-e,${A_ENTRY} -I${CMAKE_SOURCE_DIR}/tools/guest
            ${A_INCLUDES} -o ${out} ${CMAKE_CURRENT_SOURCE_DIR}/${A_SOURCE}
    DEPENDS ${A_SOURCE} ${CMAKE_SOURCE_DIR}/tools/guest/guest.h ${A_DEPENDS}
    COMMENT "Guest program ${name}" VERBATIM)
  add_custom_target(guest_${name} DEPENDS ${out})
endfunction()

# kq_embed_shaders(out DIR shader_dir [TARGET env] [DEPENDS files...] [VAL_ARGS args...] ENTRIES entries...)
# Compiles GLSL at build time into headers of SPIR-V words (glslangValidator, Vulkan 1.3 target
# unless TARGET names another, such as vulkan1.2 for devices without maintenance4), each module
# checked with spirv-val first. An entry is "source:SYMBOL[:DEFINE,DEFINE=value...]":
# the header <symbol in lower case>.h in ${CMAKE_CURRENT_BINARY_DIR}/embedded declares SYMBOL. `out`
# receives the list of headers, to be added to the sources of the target that includes them.
function(kq_embed_shaders out)
  cmake_parse_arguments(A "" "DIR;TARGET" "DEPENDS;VAL_ARGS;ENTRIES" ${ARGN})
  if(NOT A_TARGET)
    set(A_TARGET vulkan1.3)
  endif()
  find_program(KQ_GLSLANG glslangValidator REQUIRED)
  find_program(KQ_SPIRV_VAL spirv-val REQUIRED)
  set(embed_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(headers)
  foreach(entry ${A_ENTRIES})
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 source)
    list(GET entry 1 symbol)
    set(defines)
    list(LENGTH entry fields)
    if(fields GREATER 2)
      list(GET entry 2 define_list)
      string(REPLACE "," ";" define_list ${define_list})
      foreach(define ${define_list})
        list(APPEND defines -D${define})
      endforeach()
    endif()
    string(TOLOWER ${symbol} base)
    set(args -V --target-env ${A_TARGET} -I${A_DIR} ${defines})
    add_custom_command(OUTPUT ${embed_dir}/${base}.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${embed_dir}
      COMMAND ${KQ_GLSLANG} -q ${args} -o ${embed_dir}/${base}.spv ${A_DIR}/${source}
      COMMAND ${KQ_SPIRV_VAL} --target-env ${A_TARGET} ${A_VAL_ARGS} ${embed_dir}/${base}.spv
      COMMAND ${KQ_GLSLANG} -q ${args} --vn ${symbol} -o ${embed_dir}/${base}.h ${A_DIR}/${source}
      DEPENDS ${A_DIR}/${source} ${A_DEPENDS}
      COMMENT "Compiling shader ${source} as ${symbol}"
      VERBATIM)
    list(APPEND headers ${embed_dir}/${base}.h)
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()
