# Helpers shared by the subsystem folders.
#
# wimbrel_library(NAME [LIBS ...])
#   One static library from every .cpp under the current folder, except the
#   tests/, fuzz/, programs/ and tools/ folders. Headers are included by their path
#   from the project root ("foundation/core/exceptions.h").
#
# wimbrel_tests(LIBS ... [ENVIRONMENT VAR=value])
#   One test program per tests/*_test.cpp, registered with CTest, each test
#   run with the given environment variable (if any). A test source
#   may carry a line "// test-labels: a b" to give its tests CTest labels
#   (the "tsan" label marks tests the ThreadSanitizer run covers).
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
  cmake_parse_arguments(ARG "" "ENVIRONMENT" "LIBS" ${ARGN})
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${prefix}_${stem})
    add_executable(${exe} ${src} ${support})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      WIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      WIMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    file(STRINGS ${src} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
    set(labels ${prefix})
    if(label_line)
      string(REGEX REPLACE "^// test-labels:[ ]*" "" extra "${label_line}")
      separate_arguments(extra)
      list(APPEND labels ${extra})
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_TIMEOUT 120
      TEST_LIST ${exe}_TESTS
      PROPERTIES TIMEOUT 600 ${environment})
    # Labels are set once the tests are discovered: a list given through
    # PROPERTIES above would be split into property names.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    file(WRITE ${label_script}
      "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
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
      target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
      if(kind STREQUAL programs)
        install(TARGETS ${name} RUNTIME DESTINATION bin)
      endif()
    endforeach()
  endforeach()
endfunction()
