// The session's figures in the Prometheus text format (version 0.0.4), for a monitoring system
// that scrapes many instances: names with the quillon_ prefix, counters ending in _total, units
// in the name, labels port (the virtual port's index) and dlc.
#pragma once

#include <string>

#include "src/tcmux.h"

std::string MetricsText(const TCmux::TStatistics& s, const std::string& version);
