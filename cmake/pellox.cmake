# Helpers shared by the module CMakeLists.

# Sources of the other OS: *_win32.cpp build only for Windows, *_posix.cpp, *_linux.cpp and
# *_standin.cpp only elsewhere.
if(WIN32)
  set(PELLOX_OTHER_OS_SOURCES "_(posix|linux|standin)\\.cpp$")
else()
  set(PELLOX_OTHER_OS_SOURCES "_win32\\.cpp$")
endif()
# Tests of the Windows platform layer (*_win32_test.cpp) build only for Windows.
if(WIN32)
  set(PELLOX_OTHER_OS_TESTS "^$")
else()
  set(PELLOX_OTHER_OS_TESTS "_win32_test\\.cpp$")
endif()

# The project's own libraries: shared in the debug build (PELLOX_SHARED_LIBS), where each of the
# many test executables would otherwise carry its own sanitized copy of them (11 GB a build tree).
set(PELLOX_LIBRARY_KIND STATIC)
if(PELLOX_SHARED_LIBS AND NOT WIN32)
  set(PELLOX_LIBRARY_KIND SHARED)
endif()

# pellox_library(name DIR dir [EXCLUDE regex] [STATIC] [DEPS ...]): every .cpp below dir.
function(pellox_library name)
  cmake_parse_arguments(A "STATIC" "DIR;EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "${PELLOX_OTHER_OS_SOURCES}")
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  set(kind ${PELLOX_LIBRARY_KIND})
  if(A_STATIC)
    set(kind STATIC)
  endif()
  add_library(${name} ${kind} ${srcs})
  target_include_directories(${name} PUBLIC ${A_DIR})
  target_compile_options(${name} PRIVATE ${PELLOX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# pellox_tests(DIR dir DEPS ...): one executable per *_test.cpp; the label comes from the
# file name: *_pg_test.cpp -> pg, *_mysql_test.cpp -> mysql, *_tds_test.cpp -> tds (the TDS test
# server in-process, no setup), *_e2e_test.cpp -> e2e, *_winexe_test.cpp -> winexe (Linux tests of
# the Windows executable), else unit.
# *_windows_test.cpp builds for Windows only. Windows: tests named in PELLOX_WINDOWS_UNBUILT are not built (they need what exists only on
# Linux); PELLOX_WINDOWS_LABEL_<test> adds a label (win-service: what the Windows build
# does not have yet), and each executable is one ctest test run through the emulator (a Wine start
# per test case would cost more than the cases), except those in PELLOX_WINDOWS_CASE_BY_CASE,
# whose cases need a process each (a once-per-process install, as the log's).
# MATCH / EXCLUDE: only the tests whose name matches, or does not.
function(pellox_tests)
  cmake_parse_arguments(A "" "DIR;MATCH;EXCLUDE" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "${PELLOX_OTHER_OS_TESTS}")
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    if((A_MATCH AND NOT n MATCHES "${A_MATCH}") OR (A_EXCLUDE AND n MATCHES "${A_EXCLUDE}"))
      continue()
    endif()
    if(WIN32 AND n IN_LIST PELLOX_WINDOWS_UNBUILT)
      continue()
    endif()
    # *_windows_test.cpp: the Windows forms of the platform layer, built for Windows only.
    if(NOT WIN32 AND n MATCHES "_windows_test$")
      continue()
    endif()
    set(label unit)
    if(n MATCHES "_pg_test$")
      set(label pg)
    elseif(n MATCHES "_mysql_test$")
      set(label mysql)
    elseif(n MATCHES "_tds_test$")
      set(label tds)
    elseif(n MATCHES "_e2e_test$")
      set(label e2e)
    elseif(n MATCHES "_winexe_test$")
      # The Windows executable under Wine, driven from Linux: scripts/test-windows runs these.
      if(WIN32)
        continue()
      endif()
      set(label winexe)
    endif()
    add_executable(${n} ${t})
    target_compile_options(${n} PRIVATE ${PELLOX_WARNINGS})
    target_link_libraries(${n} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(WIN32 AND n IN_LIST PELLOX_WINDOWS_CASE_BY_CASE)
      gtest_discover_tests(${n} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS "${label};${PELLOX_WINDOWS_LABEL_${n}}" TIMEOUT 300)
      pellox_copy_dlls(${n})
    elseif(WIN32)
      add_test(NAME ${n} COMMAND ${n})
      set_tests_properties(${n} PROPERTIES LABELS "${label};${PELLOX_WINDOWS_LABEL_${n}}" TIMEOUT 900)
      pellox_copy_dlls(${n})
    else()
      # Under Wine a test starts several Windows processes, each in seconds.
      set(timeout 300)
      if(label STREQUAL "winexe")
        set(timeout 900)
      endif()
      gtest_discover_tests(${n} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${label} TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()

include(GoogleTest)
