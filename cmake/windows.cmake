# The Windows build (cmake/toolchain-mingw64.cmake): the components that are
# portable so far, as DLLs and .exe files, and their unit tests, which ctest
# runs under Wine. Included from the top-level CMakeLists.txt, which stops
# after it.
#
# Layout: programs and every DLL in bin/ (Windows finds a program's DLLs in
# its own directory; the tests in tests/ are given bin/ through WINEPATH),
# import libraries in archive/.

# The C++ runtime, libgcc and winpthreads go into each module, so the tree
# needs no mingw DLL beside it; a DLL exports only its own symbols.
add_link_options(-static -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a:libwinpthread.a:libpthread.a:libssp.a:libz.a)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# One struct stat (64-bit sizes and times) in every module: it crosses
# module boundaries (the base library's checked reader, the POSIX calls of
# kvo_platform.dll), so its layout may not depend on who compiled the caller.
add_compile_definitions(_FILE_OFFSET_BITS=64)

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
include_directories(${CMAKE_SOURCE_DIR}/include)
set(CMAKE_SHARED_LIBRARY_PREFIX lib)

# Wine for the programs the build runs (test discovery) and for ctest: a
# prefix of this build's own, quiet, with bin/ on the DLL search path.
set(KVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of this build's tests")
find_program(KVO_WINESERVER wineserver PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${KVO_WINEPREFIX}
    WINEPATH=Z:${CMAKE_BINARY_DIR}/bin ${KVO_WINE})

# pkg-config reads only the prefix's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${KVO_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# PCRE2 is linked statically: its header must not declare DLL imports.
set_property(TARGET PkgConfig::PCRE2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
find_package(GTest REQUIRED)
# cJSON is a DLL of the prefix: it goes beside the programs.
file(COPY ${KVO_WINDOWS_DEPS}/bin/libcjson.dll DESTINATION ${CMAKE_BINARY_DIR}/bin)
install(FILES ${KVO_WINDOWS_DEPS}/bin/libcjson.dll DESTINATION bin)
# libuv is a DLL of the prefix too: the event loop and the IPC library share it.
pkg_check_modules(UV REQUIRED IMPORTED_TARGET libuv)
file(COPY ${KVO_WINDOWS_DEPS}/bin/libuv.dll DESTINATION ${CMAKE_BINARY_DIR}/bin)
install(FILES ${KVO_WINDOWS_DEPS}/bin/libuv.dll DESTINATION bin)

# kvo_host_library(NAME SOURCES...): a host library, NAME.dll in bin/. It
# exports every symbol of its own, as the shared library does on Linux
# (the static runtime's objects carry export directives of their own, which
# would otherwise turn mingw's automatic export off).
function(kvo_host_library name)
  add_library(${name} SHARED ${ARGN})
  target_link_options(${name} PRIVATE -Wl,--export-all-symbols)
  set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
endfunction()

# kvo_plugin(NAME SOURCES...): a plugin module NAME.dll (no "lib" prefix) in
# bin/. A plugin marks its entry points __declspec(dllexport), so it exports
# those only.
function(kvo_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  install(TARGETS ${name} LIBRARY DESTINATION bin RUNTIME DESTINATION bin)
endfunction()

# kvo_plugin_with_core(NAME CORE SOURCES... LIBS LIBRARIES...): the plugin
# NAME and the static library CORE of the same sources, through which the
# unit tests reach the internal pieces.
function(kvo_plugin_with_core name core)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  add_library(${core} STATIC ${P_UNPARSED_ARGUMENTS})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${core} PUBLIC ${P_LIBS})
  kvo_plugin(${name} ${P_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
endfunction()
# kvo_program(NAME SOURCES...): a program NAME.exe in bin/.
function(kvo_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
find_package(Threads REQUIRED)

# Components ported so far; each folder's CMakeLists.txt has its WIN32 side.
add_subdirectory(src/platform)
add_subdirectory(src/host/base)
add_subdirectory(src/host/ev)
add_subdirectory(src/host/ipc)
add_subdirectory(src/siblings/module_switch)
add_subdirectory(src/siblings/cap_process)
add_subdirectory(src/siblings/upload2mgr)
add_subdirectory(src/siblings/file_upload)
add_subdirectory(src/siblings/host_state)
add_subdirectory(src/engine)
# The plugin, once the IPC libraries it links are built for Windows.
if(TARGET obxipc AND TARGET ipc_handler)
  add_subdirectory(src/plugins/mem_scan)
endif()
# kvo-agent.exe, once the settings check's upload and engine parts are.
if(TARGET kvo_upload_core)
  add_subdirectory(src/agent)
endif()
add_subdirectory(config)
# The var/ tree of an installation, as on Linux.
foreach(d var/data var/log/agent/mem_scan var/mem_block var/run var/upload)
  install(DIRECTORY DESTINATION ${d})
endforeach()

if(KVO_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  # One wineserver for the whole run: the fixture starts it persistent (and
  # makes the prefix on first use), the cleanup ends it. Wine's background
  # processes must not hold ctest's output pipe, or the start never ends.
  # A server left running by an interrupted run is used as it is (the
  # second -p then fails): the start passes when a program runs.
  add_test(NAME wine_server_start
           COMMAND env WINEDEBUG=-all WINEPREFIX=${KVO_WINEPREFIX} sh -c
                   "{ ${KVO_WINESERVER} -p; ${KVO_WINE} cmd /c exit; } </dev/null >/dev/null 2>&1")
  add_test(NAME wine_server_stop
           COMMAND env WINEPREFIX=${KVO_WINEPREFIX} ${KVO_WINESERVER} -k)
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
  # kvo_unit_test(NAME SOURCES... LIBS libs...): a GoogleTest .exe in tests/,
  # label "unit", run under Wine.
  function(kvo_unit_test name)
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE KVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} PROPERTIES LABELS unit FIXTURES_REQUIRED wine
                         DISCOVERY_TIMEOUT 120)
  endfunction()
  add_subdirectory(tests/unit/common)
  add_subdirectory(tests/unit/platform)
  add_subdirectory(tests/unit/base)
  add_subdirectory(tests/unit/ev)
  add_subdirectory(tests/unit/ipc)
  add_subdirectory(tests/unit/frame)
  add_subdirectory(tests/unit/white_list)
  add_subdirectory(tests/unit/scan_cache)
  add_subdirectory(tests/unit/mt_filter)
  add_subdirectory(tests/unit/mt_dump)
  # The detection end to end under Wine (tests/e2e/test_windows_detection.py):
  # the staged install tree, a process holding the test string, kvo-agent.exe.
  # Skipped (exit 77) while the build lacks a module it needs.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_executable(kvo_e2e_holder tests/e2e/holder_win.c)
  set_target_properties(kvo_e2e_holder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/e2e)
  add_test(NAME e2e.test_windows_detection
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_windows_detection
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e.test_windows_detection PROPERTIES
    LABELS e2e FIXTURES_REQUIRED wine TIMEOUT 300 SKIP_RETURN_CODE 77
    ENVIRONMENT "KVO_BUILD_DIR=${CMAKE_BINARY_DIR};KVO_WINEPREFIX=${KVO_WINEPREFIX};KVO_WINE=${KVO_WINE};PYTHONDONTWRITEBYTECODE=1")
  add_subdirectory(tests/unit/cap_process)
  add_subdirectory(tests/unit/host_state)
  add_subdirectory(tests/unit/engine)
  add_subdirectory(tests/unit/upload)
endif()
