// Data of the AdLib side.
#pragma once

#include <cstdint>

struct AdlibData {
    // Filled in with the AdLib routines.
    uint8_t PERCUSSION = 0;
};
extern AdlibData ADL;
