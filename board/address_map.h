// Physical address map of the board: every register and RAM range the program uses.
#pragma once

#include <stdint.h>

#include "board/flash_map.h"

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
constexpr uint32_t uart_c_base = 0x90300000;
constexpr uint32_t uart_c_status = uart_c_base + 0x08;
constexpr uint32_t uart_c_data = uart_c_base + 0x10;
constexpr uint32_t uart_b_base = 0x90200000;
constexpr uint32_t uart_b_status = uart_b_base + 0x48;
constexpr uint32_t uart_b_data = uart_b_base + 0x50;
constexpr uint32_t uart_window_size = 0x100;
constexpr uint32_t uart_tx_ready = 0x08;  // status bit: the transmitter takes a byte

// GPIO control registers, one bit per GPIO.
constexpr uint32_t gpio_base = 0x90600000;
constexpr uint32_t gpio_ctrl_0 = gpio_base + 0x030;   // GPIOs 0-31
constexpr uint32_t gpio_ctrl_32 = gpio_base + 0x034;  // GPIOs 32-63
constexpr uint32_t gpio_ctrl_64 = gpio_base + 0x120;  // GPIOs 64 and above
constexpr uint32_t gpio_window_size = 0x200;

// Word left in memory by the stage that ran before the program.
constexpr uint32_t status_word_addr = 0x900001E0;

// System-control block: free-running down-counter and the watchdog/reset register.
constexpr uint32_t sysctl_base = 0xA0900000;
constexpr uint32_t timer_counter = sysctl_base + 0x084;
constexpr uint32_t reset_config = sysctl_base + 0x188;
constexpr uint32_t sysctl_window_size = 0x200;
constexpr uint32_t timer_ticks_per_second = 2447860;

// Where each device answers: the one table the simulated board's decoder, the emulated CPU's memory map and
// the image checks use. An access inside a window goes to its device, which refuses what it does not take.
struct device_window {
  const char* name;  // as messages name it
  uint32_t base;
  uint32_t size;     // bytes
};

constexpr device_window flash_window = {"the flash", flash_base, flash_size};
constexpr device_window panel_window = {"the front-panel registers", panel_base, panel_bank_size};
constexpr device_window uart_b_window = {"serial port B", uart_b_base, uart_window_size};
constexpr device_window uart_c_window = {"serial port C", uart_c_base, uart_window_size};
constexpr device_window gpio_window = {"the GPIO registers", gpio_base, gpio_window_size};
constexpr device_window sysctl_window = {"the system-control registers", sysctl_base, sysctl_window_size};
constexpr device_window status_window = {"the status word", status_word_addr, 4};

constexpr uint32_t device_window_count = 7;
constexpr device_window device_windows[device_window_count] = {
    flash_window, panel_window, status_window, uart_b_window, uart_c_window, gpio_window, sysctl_window,
};

constexpr bool in_window(const device_window& window, uint32_t addr) { return addr - window.base < window.size; }
