/*
 * Answers every panel access with a constant: reads give 0xFF, writes change nothing, and a
 * display line is 16 blanks whatever its number.
 */
#include "sim/panel_bank.h"

#include "sim/peripherals.h"
#include "sim/timing.h"

namespace sim {

PanelBank::PanelBank(Clock& clock, RunControl& run, EventLog& events, PanelSettings settings)
    : clock_(clock), run_(run), events_(events), settings_(settings) {}

uint32_t PanelBank::read(uint32_t, unsigned) { return 0xFF; }

void PanelBank::write(uint32_t, unsigned, uint32_t) {}

std::string PanelBank::line(int) const { return std::string(16, ' '); }

}  // namespace sim
