// All of the driver's data at once.
#pragma once

// Puts every variable of the driver back to its value at program load, as a
// fresh load of the driver would. The host calls it once before START; tests
// call it to begin each case with a fresh driver.
void reset_driver_data();
