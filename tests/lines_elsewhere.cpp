// SPDX-License-Identifier: MIT
// The lines fixture's second file: its rows name this file, not the first.
extern int shared_value;

extern "C" void store_elsewhere(int value) { shared_value = value + 1; } // line of store_elsewhere
