# Helpers shared by the subsystem folders.
#
# wimbrel_library(NAME [LIBS ...])
#   One static library from every .cpp under the current folder, except the
#   tests/, fuzz/, programs/ and tools/ folders. Headers are included by their path
#   from the project root ("foundation/core/exceptions.h").
#
# wimbrel_tests(PREFIX LIBS ... [ENVIRONMENT VAR=value] [PRECOMPILE <header>...]
#               [GROUPS group... OTHER_LIBS ...])
#   The folder's tests/*_test.cpp in one test program, PREFIX_tests, and the
#   sources with a "// test-labels: a b" line in one program per set of
#   labels, PREFIX_a_b_tests. With GROUPS, the sources whose stems (without
#   "_test") the variable PREFIX_tests_<group> lists are in programs of
#   their own, PREFIX_<group>_tests (PREFIX_<group>_a_b_tests), that link
#   the library PREFIX_<group>; the other sources' programs link OTHER_LIBS.
#   Every program links LIBS. Each test is registered with CTest and run in
#   a process of its own, with the given environment variable (if any).
#   tests/support/*.cpp are compiled once and linked into each, with a
#   private XDG_CONFIG_HOME made for each test program while it runs;
#   PRECOMPILE adds headers to the ones the folder's test programs share
#   precompiled. With WIMBREL_OPTIMIZE_TESTS off the test sources (not the
#   code they test) compile unoptimized, about twice as fast; with
#   WIMBREL_UNITY_TESTS on they compile up to eight to a unit. The labels are
#   the tests' CTest labels (the "tsan" label marks tests the ThreadSanitizer
#   run covers, "wine" those the Windows tree runs too).
#
# wimbrel_programs(LIBS ...)
#   One program per programs/<name>.cpp (installed) and per tools/<name>.cpp
#   (developer tools, not installed), all placed in <build>/bin so that tests
#   start them from WIMBREL_BINARY_DIR "/bin/<name>".
#
# wimbrel_fuzzers(PREFIX [LIBS ...])
#   With WIMBREL_FUZZ on, one libFuzzer program per fuzz/*_fuzz.cpp, named
#   PREFIX_<stem> and placed in <build>/fuzzers. Each is also a CTest test
#   labelled "fuzz" that runs for WIMBREL_FUZZ_SECONDS, starting from the seed
#   inputs in fuzz/corpus/<stem>/ (if any) and the dictionary fuzz/<stem>.dict
#   (if any), with the extra libFuzzer options of fuzz/<stem>.options (if any:
#   one line, such as -max_len=1048576 for readers of large files); new inputs
#   and crash reproducers go to <build>/fuzz-work/PREFIX_<stem>/.
#   The target "fuzzers" builds them all.
#
# wimbrel_static_runtime(TARGET...)
#   Programs started for one short task (a search from the command line)
#   link the C++ runtime, mxml and bzip2 statically, and OpenSSL loaded at
#   the first call of one of its functions (on x86-64, else its static
#   archives; see foundation/CMakeLists.txt): the dynamic loader then has
#   five libraries fewer to map, relocate and look symbols up in at each
#   start. Only for programs that load no C++ module (it would bring a
#   second C++ runtime), and not in the sanitizer and fuzzing trees. With
#   WIMBREL_STATIC_RUNTIME off every library stays shared.
#
# wimbrel_aggregate_targets()
#   Called last: the programs the test programs need (wimbrel_test_needs),
#   and the targets "tsan_tests" (the test programs labelled "tsan", with the
#   tree's programs and test servers they run) and "fuzzers", so that a tree
#   made for one of those runs builds only what it runs.

function(wimbrel_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # Filtered on the path inside the folder, so that a checkout path holding
  # one of these names does not drop every source.
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(^|/)(tests|programs|tools|fuzz)/")
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

function(wimbrel_tests prefix)
  if(NOT WIMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ENVIRONMENT" "LIBS;PRECOMPILE;GROUPS;OTHER_LIBS" ${ARGN})
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT tests)
    return()
  endif()
  # The support sources are compiled once for all the folder's test programs,
  # and so are the headers every test program reads (GoogleTest, the
  # standard library and those the folder adds): the test programs reuse the
  # support target's precompiled header.
  set(test_libs ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  set(test_definitions WIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WIMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # gcc 12, optimizing, takes a string joined to a literal for a write past
  # the string's end (a fault of that compiler, not of the tests' code).
  set(test_options)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND WIMBREL_OPTIMIZE_TESTS)
    set(test_options -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  # Each test program has a configuration folder of its own.
  list(APPEND support ${PROJECT_SOURCE_DIR}/foundation/tests/support/privateconfighome.cpp)
  list(REMOVE_DUPLICATES support)
  set(support_target ${prefix}_test_support)
  add_library(${support_target} OBJECT ${support})
  set(support_qt_objects)
  foreach(file ${support})
    file(STRINGS ${file} qt_object_lines REGEX "Q_OBJECT|Q_GADGET" LIMIT_COUNT 1)
    list(APPEND support_qt_objects ${qt_object_lines})
  endforeach()
  if(NOT support_qt_objects)
    set_target_properties(${support_target} PROPERTIES AUTOMOC OFF)
  endif()
  target_link_libraries(${support_target} PUBLIC ${test_libs})
  target_compile_definitions(${support_target} PRIVATE ${test_definitions})
  target_compile_options(${support_target} PRIVATE ${test_options})
  if(NOT WIMBREL_OPTIMIZE_TESTS)
    target_compile_options(${support_target} PRIVATE -O0)
  endif()
  if(WIMBREL_PRECOMPILED_HEADERS)
    target_precompile_headers(${support_target} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional>
      <map> <memory> <set> <sstream> <string> <thread> <vector> ${ARG_PRECOMPILE})
  endif()

  # The sources are grouped by their labels: one program per group.
  set(groups)
  foreach(src ${tests})
    file(STRINGS ${src} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
    set(extra)
    if(label_line)
      string(REGEX REPLACE "^// test-labels:[ ]*" "" extra "${label_line}")
      separate_arguments(extra)
      list(SORT extra)
    endif()
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" short ${stem})
    set(name ${prefix})
    set(libs ${ARG_OTHER_LIBS})
    foreach(part ${ARG_GROUPS})
      if(short IN_LIST ${prefix}_tests_${part})
        set(name ${prefix}_${part})
        set(libs ${prefix}_${part})
      endif()
    endforeach()
    list(JOIN extra "_" group)
    if(group STREQUAL "")
      set(exe ${name}_tests)
    else()
      set(exe ${name}_${group}_tests)
    endif()
    if(NOT exe IN_LIST groups)
      list(APPEND groups ${exe})
      set(labels_${exe} ${prefix} ${extra})
      set(libs_${exe} ${libs})
      set(sources_${exe})
    endif()
    list(APPEND sources_${exe} ${src})
    # wimbrel_test_needs() finds a source's program by the source's name.
    set_property(GLOBAL PROPERTY WIMBREL_TEST_PROGRAM_${prefix}_${stem} ${exe})
  endforeach()

  foreach(exe ${groups})
    add_executable(${exe} ${sources_${exe}})
    # moc runs only for the test programs whose sources declare Qt objects.
    set(qt_objects)
    foreach(src ${sources_${exe}})
      file(STRINGS ${src} qt_object_lines REGEX "Q_OBJECT|Q_GADGET" LIMIT_COUNT 1)
      list(APPEND qt_objects ${qt_object_lines})
    endforeach()
    if(NOT qt_objects)
      set_target_properties(${exe} PROPERTIES AUTOMOC OFF)
    endif()
    target_link_libraries(${exe} PRIVATE ${libs_${exe}} ${test_libs} ${support_target} GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE ${test_definitions})
    target_compile_options(${exe} PRIVATE ${test_options})
    if(NOT WIMBREL_OPTIMIZE_TESTS)
      target_compile_options(${exe} PRIVATE -O0)
    endif()
    if(WIMBREL_PRECOMPILED_HEADERS)
      target_precompile_headers(${exe} REUSE_FROM ${support_target})
    endif()
    if(WIMBREL_UNITY_TESTS)
      set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      # gcc reads the sources of a unit as headers, and warns of every test
      # class whose fixture lives in a source's anonymous namespace.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    set(labels ${labels_${exe}})
    # The ThreadSanitizer run builds only these (target "tsan_tests").
    if("tsan" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY WIMBREL_TSAN_TESTS ${exe})
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_TIMEOUT 120
      TEST_LIST ${exe}_TESTS
      PROPERTIES TIMEOUT 600 ${environment})
    # Labels are set once the tests are discovered: a list given through
    # PROPERTIES above would be split into property names. A GoogleTest skip
    # counts as a skip, not a pass. A program not built stands as one test
    # that fails (<exe>_NOT_BUILT), with the labels, so that a run of a
    # label does not leave it out silently.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    file(WRITE ${label_script}
      "if(${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\"\n"
      "                       SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n"
      "elseif(NOT EXISTS \"${CMAKE_CURRENT_BINARY_DIR}/${exe}[1]_tests.cmake\")\n"
      "  set_tests_properties(${exe}_NOT_BUILT PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endforeach()
endfunction()

# wimbrel_test_needs(TESTS <folder>_<stem>... [DEPENDS target...] [LIBS lib...]
#                    [SOURCES file...])
#   What the tests of <folder>/tests/<stem>.cpp need beyond their folder's:
#   programs built before they run, libraries and extra sources, given to the
#   test program that holds them. Called after the folder's wimbrel_tests();
#   a name without a test source is an error. The programs may be defined by
#   folders read later: wimbrel_aggregate_targets() adds those dependencies
#   (the ones that exist in this tree).
function(wimbrel_test_needs)
  if(NOT WIMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "TESTS;DEPENDS;LIBS;SOURCES" ${ARGN})
  set(programs)
  foreach(test ${ARG_TESTS})
    get_property(exe GLOBAL PROPERTY WIMBREL_TEST_PROGRAM_${test})
    if(NOT exe)
      message(FATAL_ERROR "wimbrel_test_needs: no test source ${test} (<folder>_<stem> of <folder>/tests/<stem>.cpp)")
    endif()
    if(NOT exe IN_LIST programs)
      list(APPEND programs ${exe})
    endif()
  endforeach()
  foreach(exe ${programs})
    foreach(target ${ARG_DEPENDS})
      set_property(GLOBAL APPEND PROPERTY WIMBREL_TEST_DEPENDS "${exe}:${target}")
    endforeach()
    if(ARG_LIBS)
      target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
    endif()
    if(ARG_SOURCES)
      get_target_property(present ${exe} SOURCES)
      foreach(file ${ARG_SOURCES})
        if(NOT file IN_LIST present)
          target_sources(${exe} PRIVATE ${file})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

function(wimbrel_fuzzers prefix)
  if(NOT WIMBREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${targets})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${prefix}_${stem})
    add_executable(${exe} ${src})
    set_property(GLOBAL APPEND PROPERTY WIMBREL_FUZZERS ${exe})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} Threads::Threads)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${exe} PRIVATE WIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)

    set(work ${PROJECT_BINARY_DIR}/fuzz-work/${exe})
    file(MAKE_DIRECTORY ${work}/corpus)
    # A fixed seed keeps the smoke run repeatable.
    set(args -seed=1 -max_total_time=${WIMBREL_FUZZ_SECONDS} -timeout=30 -print_final_stats=1
             -artifact_prefix=${work}/)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem}.dict)
    if(EXISTS ${dict})
      list(APPEND args -dict=${dict})
    endif()
    set(options_file ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem}.options)
    if(EXISTS ${options_file})
      file(STRINGS ${options_file} extra_options)
      separate_arguments(extra_options UNIX_COMMAND "${extra_options}")
      list(APPEND args ${extra_options})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${options_file})
    endif()
    # New inputs go to the first folder; the seeds are only read.
    set(corpora ${work}/corpus)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem})
    if(IS_DIRECTORY ${seeds})
      list(APPEND corpora ${seeds})
    endif()
    add_test(NAME fuzz.${exe} COMMAND ${exe} ${args} ${corpora})
    math(EXPR limit "${WIMBREL_FUZZ_SECONDS} * 4 + 120")
    set_tests_properties(fuzz.${exe} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  endforeach()
endfunction()

function(wimbrel_programs)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  foreach(kind programs tools)
    file(GLOB mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${kind}/*.cpp)
    foreach(src ${mains})
      get_filename_component(name ${src} NAME_WE)
      add_executable(${name} ${src})
      set_property(GLOBAL APPEND PROPERTY WIMBREL_PROGRAMS ${name})
      target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
      if(kind STREQUAL programs)
        install(TARGETS ${name} RUNTIME DESTINATION bin)
      endif()
    endforeach()
  endforeach()
endfunction()

option(WIMBREL_STATIC_RUNTIME "Link the command-line search program's libraries statically" ON)
set(wimbrel_static_available OFF)
if(WIMBREL_STATIC_RUNTIME AND WIMBREL_SANITIZE STREQUAL "" AND NOT WIMBREL_FUZZ AND NOT WIN32)
  # The archives of the -dev packages scripts/install-deps.sh installs.
  find_library(WIMBREL_STATIC_MXML NAMES libmxml.a)
  find_library(WIMBREL_STATIC_BZIP2 NAMES libbz2.a)
  find_library(WIMBREL_STATIC_SSL NAMES libssl.a)
  find_library(WIMBREL_STATIC_CRYPTO NAMES libcrypto.a)
  if(WIMBREL_STATIC_MXML AND WIMBREL_STATIC_BZIP2 AND WIMBREL_STATIC_SSL AND WIMBREL_STATIC_CRYPTO)
    set(wimbrel_static_available ON)
  endif()
endif()

function(wimbrel_static_runtime)
  if(NOT wimbrel_static_available)
    return()
  endif()
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES WIMBREL_STATIC_RUNTIME ON)
    # --as-needed (the default of some compilers only) leaves out the shared
    # libraries the program does not call, such as the key store's.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
    # The system's linker counts the relative relocations it puts first
    # (DT_RELACOUNT), so that the loader applies them in one tight loop at
    # each start; mold (1.x) leaves the count out, and each of them (about
    # 4,000) then takes the loader's general path.
    if(WIMBREL_MOLD_PROGRAM)
      target_link_options(${target} PRIVATE -fuse-ld=bfd)
    endif()
  endforeach()
endfunction()

function(wimbrel_aggregate_targets)
  get_property(needs GLOBAL PROPERTY WIMBREL_TEST_DEPENDS)
  foreach(need ${needs})
    string(REPLACE ":" ";" pair ${need})
    list(GET pair 0 exe)
    list(GET pair 1 target)
    if(TARGET ${target})
      add_dependencies(${exe} ${target})
    endif()
  endforeach()
  foreach(kind tsan_tests fuzzers)
    string(TOUPPER "WIMBREL_${kind}" property)
    get_property(members GLOBAL PROPERTY ${property})
    add_custom_target(${kind})
    if(members)
      add_dependencies(${kind} ${members})
    endif()
  endforeach()
  # The tests start the tree's programs and test servers by their paths.
  get_property(programs GLOBAL PROPERTY WIMBREL_PROGRAMS)
  foreach(helper fakecrawler fakeindexer wbdriver test_importers importers)
    if(TARGET ${helper})
      list(APPEND programs ${helper})
    endif()
  endforeach()
  if(programs)
    add_dependencies(tsan_tests ${programs})
  endif()
endfunction()
