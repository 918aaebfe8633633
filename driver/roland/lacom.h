// The MPU-401's intelligent-mode messages that arrive while a command waits
// for its acknowledgement.
#pragma once

#include <cstdint>

void PROCESSLACOM(uint8_t byte);
