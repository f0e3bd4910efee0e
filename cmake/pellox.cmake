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

# pellox_library(name DIR dir [EXCLUDE regex] [DEPS ...]): every .cpp below dir.
function(pellox_library name)
  cmake_parse_arguments(A "" "DIR;EXCLUDE" "DEPS" ${ARGN})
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
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${A_DIR})
  target_compile_options(${name} PRIVATE ${PELLOX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# pellox_tests(DIR dir DEPS ...): one executable per *_test.cpp; the label comes from the
# file name: *_pg_test.cpp -> pg, *_mysql_test.cpp -> mysql, *_tds_test.cpp -> tds (the TDS test
# server in-process, no setup), *_e2e_test.cpp -> e2e, else unit.
function(pellox_tests)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "${PELLOX_OTHER_OS_TESTS}")
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(label unit)
    if(n MATCHES "_pg_test$")
      set(label pg)
    elseif(n MATCHES "_mysql_test$")
      set(label mysql)
    elseif(n MATCHES "_tds_test$")
      set(label tds)
    elseif(n MATCHES "_e2e_test$")
      set(label e2e)
    endif()
    add_executable(${n} ${t})
    target_compile_options(${n} PRIVATE ${PELLOX_WARNINGS})
    target_link_libraries(${n} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${n} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT 300)
  endforeach()
endfunction()

include(GoogleTest)
