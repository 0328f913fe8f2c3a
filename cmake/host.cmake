# The host build: the program's logic on the simulated board, the tools and the tests.
option(FLASHUP_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
option(FLASHUP_FUZZ "Also build the libFuzzer targets of fuzz/ (clang only)" OFF)

find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)

set(HOST_WARNINGS -Wall -Wextra -Werror)
if(FLASHUP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# The program's logic, compiled as for the board but against the simulated board.
add_library(firmware OBJECT ${FIRMWARE_SOURCES})
target_include_directories(firmware PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/board
  ${CMAKE_SOURCE_DIR}/sim/board/include)
target_compile_options(firmware PRIVATE ${FIRMWARE_FLAGS})
if(FLASHUP_SANITIZE)
  # Program state is copied whole between runs; keep redzones out of it.
  target_compile_options(firmware PRIVATE --param=asan-globals=0)
endif()

# Host-only utilities: the ELF reader, printable text, numbers, input files, staged outputs and locks.
file(GLOB HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/*.cpp)
add_library(flashup_host STATIC ${HOST_SOURCES})
target_include_directories(flashup_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(flashup_host PRIVATE ${HOST_WARNINGS})
target_link_libraries(flashup_host PUBLIC fmt::fmt)

# The simulated board with the program linked in.
file(GLOB SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*/*.cpp)
add_library(simboard STATIC ${SIM_SOURCES} $<TARGET_OBJECTS:firmware>)
target_include_directories(simboard PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/board
  ${CMAKE_SOURCE_DIR}/sim/board/include)
target_compile_options(simboard PRIVATE ${HOST_WARNINGS})
target_link_libraries(simboard PUBLIC flashup_host fmt::fmt PkgConfig::UNICORN)

# The command line's pieces, shared with the tests.
file(GLOB TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*/*.cpp)
add_library(flashup_tools STATIC ${TOOL_SOURCES})
target_compile_options(flashup_tools PRIVATE ${HOST_WARNINGS})
target_link_libraries(flashup_tools PUBLIC simboard nlohmann_json::nlohmann_json ZLIB::ZLIB OpenSSL::Crypto fmt::fmt
  CLI11::CLI11)

set(FLASHUP_BIN_DIR "" CACHE PATH "Where the host programs go (default: build/bin, or bin/ of the sanitizer build)")
set(FLASHUP_UPDATER_ELF ${CMAKE_SOURCE_DIR}/build/bin/updater.elf CACHE FILEPATH "The board's program the tests use")
if(FLASHUP_BIN_DIR)
  set(BIN_DIR ${FLASHUP_BIN_DIR})
elseif(FLASHUP_SANITIZE)
  set(BIN_DIR ${CMAKE_BINARY_DIR}/bin)
else()
  set(BIN_DIR ${CMAKE_SOURCE_DIR}/build/bin)
endif()

add_executable(flashup tools/flashup.cpp)
if(FLASHUP_SANITIZE)
  target_sources(flashup PRIVATE tools/sanitizer_defaults.cpp)
endif()
target_compile_options(flashup PRIVATE ${HOST_WARNINGS})
target_link_libraries(flashup PRIVATE flashup_tools)
set_target_properties(flashup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BIN_DIR})

add_executable(sample-payloads tools/sample_payloads.cpp)
target_compile_options(sample-payloads PRIVATE ${HOST_WARNINGS})
target_link_libraries(sample-payloads PRIVATE flashup_tools)
set_target_properties(sample-payloads PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BIN_DIR})

# What the fuzz targets do with one input; the tests replay the seed corpus through it.
add_library(fuzz_targets STATIC ${CMAKE_SOURCE_DIR}/fuzz/fuzz_targets.cpp)
target_compile_options(fuzz_targets PRIVATE ${HOST_WARNINGS})
target_link_libraries(fuzz_targets PUBLIC flashup_tools)
if(FLASHUP_FUZZ)
  include(cmake/fuzz.cmake)
endif()

# Tests: one binary per tests/<module>_test.cpp.
enable_testing()
include(GoogleTest)
file(GLOB TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
file(GLOB TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(test_support STATIC ${TEST_SUPPORT})
target_compile_options(test_support PRIVATE ${HOST_WARNINGS})
target_link_libraries(test_support PUBLIC flashup_tools fuzz_targets GTest::gtest GTest::gmock)
target_compile_definitions(test_support PRIVATE FLASHUP_BIN_DIR="${BIN_DIR}")
foreach(src ${TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${HOST_WARNINGS})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    FLASHUP_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    FLASHUP_UPDATER_ELF="${FLASHUP_UPDATER_ELF}"
    FLASHUP_BIN_DIR="${BIN_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endforeach()

file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
if(BENCH_SOURCES AND NOT FLASHUP_SANITIZE)
  find_package(benchmark REQUIRED)
  add_executable(flashup_bench ${BENCH_SOURCES})
  target_compile_options(flashup_bench PRIVATE ${HOST_WARNINGS})
  target_link_libraries(flashup_bench PRIVATE flashup_tools benchmark::benchmark_main)
  target_compile_definitions(flashup_bench PRIVATE FLASHUP_UPDATER_ELF="${FLASHUP_UPDATER_ELF}"
    FLASHUP_BIN_DIR="${BIN_DIR}")
  set_target_properties(flashup_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BIN_DIR})
endif()
