// SPDX-License-Identifier: MIT
// An empty program: what starting and ending any process costs, built like the programs.
int main() {}
