// Placeholders until the AdLib side is written.
#include "adlib/adlib.h"

void PLAYSONGADLIB(uint16_t) {}
void STOPMIDIPLAYADLIB() {}
