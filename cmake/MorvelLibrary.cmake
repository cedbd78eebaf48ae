# morvel_library(NAME <target> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [SEPARATE <file.cpp> ...])
# Collects every .cpp below the calling folder (recursively), so adding a file needs no edit here.
# The folder's parent ("src") is the include root: #include "core/json.hpp".
# SEPARATE names files compiled on their own rather than in a combined (unity) unit: files whose
# file-local names or system-header macros would clash with a neighbour's.
function(morvel_library name)
  cmake_parse_arguments(ML "" "" "PUBLIC_DEPS;PRIVATE_DEPS;SEPARATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ML_SEPARATE)
    set_source_files_properties(${ML_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ML_PUBLIC_DEPS} PRIVATE ${ML_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ML_PUBLIC_DEPS})
  endif()
endfunction()

# morvel_tests(<dir> <label>): one GoogleTest executable per subfolder of <dir>,
# named <label>_<subfolder>, linked with the test support library and what <subfolder>/deps.cmake adds.
# The target <label>_tests builds all of them (and only what they need), so a tree that runs one
# label, as the sanitizer tree runs the unit tests, builds no more than that.
function(morvel_tests dir label)
  add_custom_target(${label}_tests)
  file(GLOB subdirs LIST_DIRECTORIES true ${dir}/*)
  foreach(sub ${subdirs})
    if(IS_DIRECTORY ${sub})
      get_filename_component(area ${sub} NAME)
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${sub}/*.cpp)
      if(sources)
        set(target ${label}_${area})
        add_executable(${target} ${sources})
        target_link_libraries(${target} PRIVATE morvel_test_support GTest::gmock)
        morvel_test_code(${target})
        morvel_test_program(${target} "${sources}")
        # Each area names the libraries it tests, so one unfinished layer never breaks another's tests:
        # deps.cmake calls target_link_libraries(${target} PRIVATE ...).
        if(EXISTS ${sub}/deps.cmake)
          include(${sub}/deps.cmake)
        endif()
        # COST orders a parallel ctest run that has no timings yet (a fresh build folder): the
        # integration tests, which take seconds each, start first and the short unit tests fill in.
        # An integration test runs a browser, a web view, an X server or several processes, so it
        # counts as two of ctest's slots: a parallel run keeps fewer of them side by side, and
        # their time limits hold on a machine that runs nothing else.
        if(label STREQUAL "integration")
          set(cost 10)
          set(slots 2)
        else()
          set(cost 1)
          set(slots 1)
        endif()
        gtest_discover_tests(${target} PROPERTIES LABELS ${label} COST ${cost} PROCESSORS ${slots}
                             DISCOVERY_TIMEOUT 60)
        add_dependencies(${label}_tests ${target})
      endif()
    endif()
  endforeach()
endfunction()

# morvel_test_code(<target>): compile options of test programs, fakes and test helpers (the
# program's own libraries keep the build type's options). Line tables (-g1) are all their failures
# need (file and line in backtraces and sanitizer reports); full variable and type information
# would cost a quarter of their compile time. (Their optimisation stays: fakes that stream tens of
# MiB, as the DevTools fake does, must keep pace with the time limits they are tested against. A
# test program's own code is compiled for debugging instead: morvel_test_program.)
function(morvel_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endfunction()

# morvel_test_program(<target> <sources>): a test program's own code (test bodies, rigs, probes)
# needs no speed, only to compile quickly: in the optimised builds it is compiled for debugging
# (-Og, half the compile time of -O2), eight files to a combined unit. The code under test keeps
# the build's options, and so do fakes (fake_*.cpp), which must keep pace with the time limits they
# are tested against. Test programs are linked at a fixed address: they start hundreds of times a
# run, and a position-independent program relocates every pointer in its data at each start.
function(morvel_test_program target sources)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
  foreach(source ${sources})
    if(source MATCHES "/fake_[^/]*\\.cpp$" AND NOT source MATCHES "_test\\.cpp$")
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS
                   $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O2>)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 8)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# morvel_test_runs(<target> <program> ...): <target> runs these programs, so building it builds
# them. The dependency sits on the link step only: a target-level dependency would hold back every
# compile of <target> until the programs are linked, and in a clean build the test files would wait
# for the program's whole library stack instead of compiling beside it.
function(morvel_test_runs target)
  foreach(program ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
