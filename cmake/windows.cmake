# The Windows build's libraries: the prefix scripts/windows-deps fills (PELLOX_WINDOWS_DEPS), and
# the header-only parts from the build machine's own packages. The targets carry the names the
# Linux finds give, so the module CMakeLists are the same for both.

set(PELLOX_WINDOWS_DEPS "$ENV{PELLOX_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries (scripts/windows-deps)")
if(NOT PELLOX_WINDOWS_DEPS OR NOT IS_DIRECTORY "${PELLOX_WINDOWS_DEPS}")
  message(FATAL_ERROR "PELLOX_WINDOWS_DEPS must name the prefix scripts/windows-deps printed")
endif()
set(dep_inc ${PELLOX_WINDOWS_DEPS}/include)
set(dep_lib ${PELLOX_WINDOWS_DEPS}/lib)

# One folder of links to the build machine's header-only packages: adding /usr/include itself
# would let Linux headers shadow the Windows ones.
set(PELLOX_HEADER_LINKS ${CMAKE_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${PELLOX_HEADER_LINKS})
foreach(h boost fmt spdlog CLI)
  if(NOT EXISTS ${PELLOX_HEADER_LINKS}/${h})
    file(CREATE_LINK /usr/include/${h} ${PELLOX_HEADER_LINKS}/${h} SYMBOLIC)
  endif()
endforeach()

# A static C and C++ runtime (libgcc, libstdc++, winpthread): the .exe needs no compiler DLLs.
add_link_options(-static)
# Windows 8.1 and later; no min/max macros; UTF-16 entry points.
add_compile_definitions(_WIN32_WINNT=0x0603 WINVER=0x0603 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
  FMT_HEADER_ONLY SPDLOG_HEADER_ONLY U_STATIC_IMPLEMENTATION)
# g++ 12 at -O2 reports overlapping copies inside libstdc++'s own string code (GCC bug 105329,
# a false positive) where the Linux debug build does not look.
list(APPEND PELLOX_WARNINGS -Wno-restrict)
# Boost.Asio on mingw: many sections per object file.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)

# pellox_dep(target LIBS name... [SYSTEM lib...]): an imported target over the prefix's static
# library (or import library) of the first name found. Imported as a library, not as a path in an
# interface, so that CMake puts what it needs after it on the link line (libssl before libcrypto).
function(pellox_dep target)
  cmake_parse_arguments(A "" "" "NAMES;SYSTEM;INCLUDE;DEFINES" ${ARGN})
  set(found "")
  foreach(n ${A_NAMES})
    foreach(f lib${n}.a lib${n}.dll.a)
      if(NOT found AND EXISTS ${dep_lib}/${f})
        set(found ${dep_lib}/${f})
      endif()
    endforeach()
  endforeach()
  if(found)
    add_library(${target} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${found})
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    message(WARNING "Windows library ${A_NAMES} is not in ${dep_lib}: what needs it will not link")
  endif()
  set(incs ${dep_inc})
  foreach(i ${A_INCLUDE})
    if(IS_DIRECTORY ${dep_inc}/${i})
      list(APPEND incs ${dep_inc}/${i})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${incs}"
    INTERFACE_LINK_LIBRARIES "${A_SYSTEM}" INTERFACE_COMPILE_DEFINITIONS "${A_DEFINES}")
endfunction()

find_package(Threads REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PELLOX_HEADER_LINKS}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(fmt::fmt ALIAS Boost::headers)
add_library(spdlog::spdlog ALIAS Boost::headers)
add_library(CLI11::CLI11 ALIAS Boost::headers)

# Boost.URL and Boost.JSON: the prefix's library when there is one, else compiled here from the
# library's own single-file source.
foreach(c url json)
  if(EXISTS ${dep_lib}/libboost_${c}.a)
    add_library(Boost::${c} STATIC IMPORTED GLOBAL)
    set_target_properties(Boost::${c} PROPERTIES IMPORTED_LOCATION ${dep_lib}/libboost_${c}.a
      INTERFACE_LINK_LIBRARIES Boost::headers)
  else()
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/boost_${c}_src.cpp CONTENT "#include <boost/${c}/src.hpp>\n")
    add_library(pellox_boost_${c} STATIC ${CMAKE_BINARY_DIR}/boost_${c}_src.cpp)
    target_link_libraries(pellox_boost_${c} PUBLIC Boost::headers)
    add_library(Boost::${c} ALIAS pellox_boost_${c})
  endif()
endforeach()

pellox_dep(OpenSSL::Crypto NAMES crypto SYSTEM ws2_32 crypt32 gdi32 advapi32 user32 bcrypt)
pellox_dep(OpenSSL::SSL NAMES ssl)
set_property(TARGET OpenSSL::SSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
pellox_dep(PkgConfig::ZSTD NAMES zstd)
pellox_dep(PkgConfig::RE2 NAMES re2)
pellox_dep(PkgConfig::ICU NAMES sicuuc icuuc)
foreach(d sicudt icudt icudata)
  if(EXISTS ${dep_lib}/lib${d}.a)
    set_property(TARGET PkgConfig::ICU APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${dep_lib}/lib${d}.a)
    break()
  endif()
endforeach()
pellox_dep(PkgConfig::LIBPQ NAMES pq SYSTEM OpenSSL::SSL secur32 ws2_32 shell32)
pellox_dep(PkgConfig::MARIADB NAMES mariadbclient mariadb INCLUDE mariadb SYSTEM OpenSSL::SSL secur32 crypt32 shlwapi ws2_32 bcrypt)
pellox_dep(FreeTDS::sybdb NAMES sybdb SYSTEM OpenSSL::SSL secur32 crypt32 ws2_32)
pellox_dep(GTest::gtest NAMES gtest)
pellox_dep(GTest::gmock NAMES gmock)
pellox_dep(GTest::gtest_main NAMES gtest_main)

# The system libraries the prefix's builds need, one library per line:
# "name | version | its own -l flags | system -l flags |".
if(EXISTS ${PELLOX_WINDOWS_DEPS}/deps.txt)
  file(STRINGS ${PELLOX_WINDOWS_DEPS}/deps.txt dep_lines)
  foreach(line ${dep_lines})
    string(REPLACE "|" ";" fields "${line}")
    list(LENGTH fields nfields)
    if(nfields GREATER 3)
      list(GET fields 3 system)
      string(REGEX MATCHALL "-l[A-Za-z0-9_]+" flags "${system}")
      foreach(f ${flags})
        string(SUBSTRING ${f} 2 -1 l)
        # The prefix's own libraries have their targets above; only the system's are added here.
        if(NOT EXISTS ${dep_lib}/lib${l}.a)
          set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${l})
        endif()
      endforeach()
    endif()
  endforeach()
endif()

# DLLs the prefix could not build statically ship beside the executables.
file(GLOB PELLOX_WINDOWS_DLLS ${PELLOX_WINDOWS_DEPS}/bin/*.dll)
function(pellox_copy_dlls target)
  foreach(dll ${PELLOX_WINDOWS_DLLS})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} $<TARGET_FILE_DIR:${target}>)
  endforeach()
endfunction()

# Tests the Windows build leaves out, each for what it stands on that exists only on Linux:
# POSIX test helpers (fork, FIFOs, setuid, signals, the supervisor fixture), the TDS test server,
# the service-manager stand-in, Linux's folder bases and file modes. The executable itself is
# exercised from Linux under Wine instead (label winexe, scripts/test-windows). The sandbox's
# POSIX corpus (symlink(2), FIFOs, Unix sockets, POSIX error numbers) has its Windows twin in
# fs_tree_win32_test; the hostile trees (folders swapped mid-walk, FIFOs, devices, bind mounts)
# are Linux's. The other filesystem suites build for both, their POSIX-only cases guarded.
set(PELLOX_WINDOWS_UNBUILT
  daemon_e2e_test doctor_command_e2e_test doctor_limits_test fs_hostile_test
  operator_config_e2e_test platform_test process_test query_command_e2e_test runner_e2e_test self_update_e2e_test
  service_commands_test service_e2e_test service_manager_test service_probe_e2e_test
  fs_sandbox_test source_extract_pg_test source_sqlserver_tds_test source_sqlserver_lane_tds_test
  source_sqlserver_limits_tds_test source_sqlserver_planning_tds_test source_sqlserver_types_tds_test
  query_command_sqlserver_e2e_test swap_test update_test)
# A process per test case: the log's destination is installed once per process.
set(PELLOX_WINDOWS_CASE_BY_CASE log_test)
