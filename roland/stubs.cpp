// Placeholders until the message handler and the effect sequencer are written.
#include "roland/fx.h"
#include "roland/lacom.h"

void PROCESSLACOM(uint8_t) {}
uint16_t ROL_FX_DRIVER() { return 1; }
