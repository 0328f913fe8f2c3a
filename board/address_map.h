// Physical address map of the board: every register and RAM range the program uses.
#pragma once

#include <stdint.h>

// Program, pool and the default place of the update image.
constexpr uint32_t program_base = 0x00700000;  // link address; updater_entry is the first instruction
constexpr uint32_t pool_base = 0x00780000;     // bump pool, right above the program
constexpr uint32_t pool_size = 0x00080000;     // 512 KiB
constexpr uint32_t default_image_addr = 0x01000000;

// NOR flash chip, 16-bit bus.
constexpr uint32_t flash_base = 0x50000000;

// Front-panel register bank: 16-bit registers at panel_base + offset.
constexpr uint32_t panel_base = 0x60000000;
constexpr uint32_t panel_reg_strobe = 0x02;
constexpr uint32_t panel_reg_enable = 0x04;
constexpr uint32_t panel_reg_06 = 0x06;
constexpr uint32_t panel_reg_select = 0x08;
constexpr uint32_t panel_reg_keys = 0x0C;
constexpr uint32_t panel_reg_clock = 0x50;
constexpr uint32_t panel_reg_data = 0x52;
constexpr uint32_t panel_bank_size = 0x54;  // bytes covered by the register bank

// Serial ports: C is the console, B the mirror of a fatal stop.
constexpr uint32_t uart_c_status = 0x90300008;
constexpr uint32_t uart_c_data = 0x90300010;
constexpr uint32_t uart_b_status = 0x90200048;
constexpr uint32_t uart_b_data = 0x90200050;
constexpr uint32_t uart_tx_ready = 0x08;  // status bit: the transmitter takes a byte

// GPIO control registers, one bit per GPIO.
constexpr uint32_t gpio_ctrl_0 = 0x90600030;   // GPIOs 0-31
constexpr uint32_t gpio_ctrl_32 = 0x90600034;  // GPIOs 32-63
constexpr uint32_t gpio_ctrl_64 = 0x90600120;  // GPIOs 64 and above

// Word left in memory by the stage that ran before the program.
constexpr uint32_t status_word_addr = 0x900001E0;

// System-control block: free-running down-counter and the watchdog/reset register.
constexpr uint32_t timer_counter = 0xA0900084;
constexpr uint32_t reset_config = 0xA0900188;
constexpr uint32_t timer_ticks_per_second = 2447860;
