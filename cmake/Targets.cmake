find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

file(GLOB TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(test_support STATIC ${TEST_SUPPORT_SOURCES})
target_include_directories(test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
get_property(SUBSYSTEM_LIBRARIES GLOBAL PROPERTY SUBSYSTEM_LIBRARIES)
target_link_libraries(test_support PUBLIC ${SUBSYSTEM_LIBRARIES} sim_common GTest::gtest GTest::gmock)
target_compile_definitions(test_support PUBLIC
  BUILD_DIR="${CMAKE_BINARY_DIR}" SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  SERVER_BIN="$<TARGET_FILE:tracking-server>" TRACKING_SERVER_VERSION="${PROJECT_VERSION}"
  IGTL_LISTEN_BIN="$<TARGET_FILE:igtl-listen>"
  PIVOT_CALIBRATE_BIN="$<TARGET_FILE:pivot-calibrate>"
  RECEIVE_CLIENT_BIN="$<TARGET_FILE:ReceiveClient>")

# The OpenIGTLink library's own example client, built from Debian's
# openigtlink-examples: a client written by others for the end-to-end tests.
set(IGTL_EXAMPLES_DIR /usr/share/doc/openigtlink-examples/examples CACHE PATH
    "OpenIGTLink example sources (Debian openigtlink-examples)")
if(NOT EXISTS ${IGTL_EXAMPLES_DIR}/Receiver/ReceiveClient.cxx)
  message(FATAL_ERROR "ReceiveClient.cxx not found in ${IGTL_EXAMPLES_DIR}/Receiver (install openigtlink-examples)")
endif()
add_executable(ReceiveClient ${IGTL_EXAMPLES_DIR}/Receiver/ReceiveClient.cxx)
target_compile_options(ReceiveClient PRIVATE -w)  # their code, their warnings
target_link_libraries(ReceiveClient PRIVATE OpenIGTLink::OpenIGTLink)
set(TEST_CLIENTS igtl-listen ReceiveClient pivot-calibrate)

# add_tracking_test(name file): a test program from tests/<subsystem>/<name>.cpp, run by ctest.
function(add_tracking_test name file)
  add_executable(${name} ${file})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main)
  add_dependencies(${name} tracking-server ${SIMULATORS} ${TEST_CLIENTS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# add_benchmark(name): bench/<name>.cpp, built but not run by ctest.
function(add_benchmark name)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/bench/${name}.cpp)
  target_link_libraries(${name} PRIVATE test_support benchmark::benchmark)
  add_dependencies(${name} tracking-server ${SIMULATORS} ${TEST_CLIENTS})
endfunction()

file(GLOB TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*/*Test.cpp)
foreach(f ${TEST_FILES})
  get_filename_component(n ${f} NAME_WE)
  add_tracking_test(${n} ${f})
endforeach()

file(GLOB BENCH_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(f ${BENCH_FILES})
  get_filename_component(n ${f} NAME_WE)
  add_benchmark(${n})
endforeach()
