# The board's program: freestanding ARM926EJ-S code linked at 0x700000.
file(GLOB BOARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/board/real/*.cpp)

set(FLASHUP_BIN_DIR ${CMAKE_BINARY_DIR}/bin CACHE PATH "Where the board's program goes")

add_executable(updater.elf ${FIRMWARE_SOURCES} ${BOARD_SOURCES})
target_include_directories(updater.elf PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/board
  ${CMAKE_SOURCE_DIR}/board/real)
target_compile_options(updater.elf PRIVATE ${FIRMWARE_FLAGS} -mcpu=arm926ej-s -marm -g
  -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns -fno-use-cxa-atexit)
target_link_options(updater.elf PRIVATE -mcpu=arm926ej-s -marm -nostdlib -nostartfiles
  -T${CMAKE_SOURCE_DIR}/board/updater.ld -Wl,--gc-sections -Wl,--print-memory-usage
  -Wl,--no-warn-rwx-segments)
target_link_libraries(updater.elf PRIVATE gcc)
set_target_properties(updater.elf PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${FLASHUP_BIN_DIR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/board/updater.ld)
add_custom_command(TARGET updater.elf POST_BUILD
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:updater.elf>
  COMMENT "Size of the board's program (text, data, bss)")
