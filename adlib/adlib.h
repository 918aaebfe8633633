// The AdLib side as the rest of the driver reaches it.
#pragma once

#include <cstdint>

void PLAYSONGADLIB(uint16_t song);
void STOPMIDIPLAYADLIB();
uint16_t CONTEVENTS(); // the AdLib's event routine: one song event, its next delta time
