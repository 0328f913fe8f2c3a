# The host build: the program's logic on the simulated board, the tools and the tests.
option(FLASHUP_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
option(FLASHUP_FUZZ "Also build the libFuzzer targets of fuzz/ (clang only)" OFF)

find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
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
# The tool's version is made at every build (cmake/version.cmake) into one source file of the build tree.
set(VERSION_SOURCE ${CMAKE_BINARY_DIR}/generated/version.cpp)
add_custom_target(flashup_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DPROJECT_VERSION=${PROJECT_VERSION}
    -DOUTPUT=${VERSION_SOURCE} -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
  BYPRODUCTS ${VERSION_SOURCE}
  COMMENT "The tool's version"
  VERBATIM)
file(GLOB HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/*.cpp)
add_library(flashup_host STATIC ${HOST_SOURCES} ${VERSION_SOURCE})
add_dependencies(flashup_host flashup_version)
target_include_directories(flashup_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(flashup_host PRIVATE ${HOST_WARNINGS})
target_link_libraries(flashup_host PUBLIC fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto)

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

set(FLASHUP_BIN_DIR "" CACHE PATH "Where the host programs go (default: bin/ of the build folder)")
set(FLASHUP_UPDATER_ELF "" CACHE FILEPATH
  "The board's program the tests use and make install installs (default: built in the build folder)")
if(FLASHUP_BIN_DIR)
  set(BIN_DIR ${FLASHUP_BIN_DIR})
else()
  set(BIN_DIR ${CMAKE_BINARY_DIR}/bin)
endif()
if(FLASHUP_UPDATER_ELF)
  set(UPDATER_ELF ${FLASHUP_UPDATER_ELF})
else()
  # No board program given: build it here, with the cross toolchain, in a build folder of its own inside this one.
  find_program(ARM_GCC arm-none-eabi-gcc)
  if(NOT ARM_GCC)
    message(FATAL_ERROR "arm-none-eabi-gcc not found: install gcc-arm-none-eabi (scripts/install-deps), "
      "or give the board's program with -DFLASHUP_UPDATER_ELF=FILE")
  endif()
  include(ExternalProject)
  ExternalProject_Add(board_program
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/board
    PREFIX ${CMAKE_BINARY_DIR}/board-project
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel -DFLASHUP_BIN_DIR=${BIN_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${BIN_DIR}/updater.elf)
  set(UPDATER_ELF ${BIN_DIR}/updater.elf)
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
target_compile_definitions(test_support PRIVATE FLASHUP_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
foreach(src ${TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${HOST_WARNINGS})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    FLASHUP_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    FLASHUP_UPDATER_ELF="${UPDATER_ELF}"
    FLASHUP_BIN_DIR="${BIN_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endforeach()

# The README's CI recipe, run as written on a small image (its failing side runs in cut_campaign_test); not in
# the sanitizer build, where its campaign of a thousand whole updates takes minutes and tests nothing new.
if(NOT FLASHUP_SANITIZE)
  add_test(NAME CiRecipe.PassesOnAGoodUpdate COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-ci-recipe ${BIN_DIR} ${UPDATER_ELF})
endif()

file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
if(BENCH_SOURCES AND NOT FLASHUP_SANITIZE)
  find_package(benchmark REQUIRED)
  add_executable(flashup_bench ${BENCH_SOURCES})
  target_compile_options(flashup_bench PRIVATE ${HOST_WARNINGS})
  target_link_libraries(flashup_bench PRIVATE flashup_tools benchmark::benchmark_main)
  target_compile_definitions(flashup_bench PRIVATE FLASHUP_UPDATER_ELF="${UPDATER_ELF}"
    FLASHUP_BIN_DIR="${BIN_DIR}")
  set_target_properties(flashup_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BIN_DIR})
endif()

# What `make install` / `cmake --install` puts under the prefix: the two programs, the board's program and the
# man page (made from flashup's own --help at build time); `make deb` packs the same into a Debian package.
include(GNUInstallDirs)
install(TARGETS flashup sample-payloads RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${UPDATER_ELF} DESTINATION ${CMAKE_INSTALL_DATADIR}/flashup)
if(NOT FLASHUP_FUZZ)
  find_program(HELP2MAN help2man REQUIRED)
  set(MAN_PAGE ${CMAKE_BINARY_DIR}/man/flashup.1)
  add_custom_command(OUTPUT ${MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DFLASHUP=$<TARGET_FILE:flashup> -DHELP2MAN=${HELP2MAN} -DOUTPUT=${MAN_PAGE}
      -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS flashup ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "The man page of flashup (help2man)"
    VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${MAN_PAGE})
  install(FILES ${MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flashup)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build, inspect and dry-run update images for the board's flash-update program")
set(CPACK_PACKAGE_CONTACT "flashup developers <flashup@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
