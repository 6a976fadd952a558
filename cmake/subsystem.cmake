# qb_subsystem(<name> [DEPS <libs>...] [DIRS <extra source dirs>...])
#
# Builds one subsystem folder as its own static library `qb_<name>`, with every
# .cpp in the folder (and in DIRS). A folder with no sources yet becomes an
# interface library, so later work only adds files. Dependencies point one way.
function(qb_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;DIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB more CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${more})
  endforeach()
  if(sources)
    add_library(qb_${name} STATIC ${sources})
    target_include_directories(qb_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qb_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(qb_${name} INTERFACE)
    target_include_directories(qb_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qb_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qb_unit_tests(<subsystem> <libs>...)
#
# One GoogleTest executable per subsystem from tests/<subsystem>/*_test.cpp,
# less the files named in QB_TESTS_SKIPPED. QB_TEST_FILTER_<subsystem> holds a
# GoogleTest filter for single tests a target cannot run; QB_TEST_PROPERTIES_<subsystem>
# holds test properties given to every test of the executable.
function(qb_unit_tests name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp")
  # Files this target cannot run (QB_TESTS_SKIPPED, relative to tests/).
  foreach(skipped IN LISTS QB_TESTS_SKIPPED)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${skipped}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gtest_main test_support)
  set(filter "")
  if(DEFINED QB_TEST_FILTER_${name})
    set(filter TEST_FILTER "${QB_TEST_FILTER_${name}}")
  endif()
  set(properties "")
  if(DEFINED QB_TEST_PROPERTIES_${name})
    set(properties PROPERTIES ${QB_TEST_PROPERTIES_${name}})
  endif()
  # Windows test programs are listed when CTest starts, one after another,
  # rather than under Wine in the middle of a parallel build.
  set(discovery "")
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  # Table rows are named by their tests' name generators; without
  # NO_PRETTY_VALUES CTest would append each row's printed value (bytes and
  # addresses for a plain struct) to the generated name.
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    ${discovery} ${filter} ${properties})
endfunction()
