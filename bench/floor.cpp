// SPDX-License-Identifier: MIT
// The floor: what starting and ending any process costs, built like the programs.
int main() {}
