// Roland song playback: start, one event per call, stop.
#pragma once

#include <cstdint>

void MAKESOUND(uint8_t song);
void PLAYMIDIFILELAPC1(uint16_t segment, uint16_t offset, uint16_t tempo);
uint16_t ROLEVENTROUTINE();
void STOPMIDIPLAYLAPC1();
void STOPMUSICR();
