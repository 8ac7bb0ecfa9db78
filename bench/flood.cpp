// SPDX-License-Identifier: MIT
// A program that writes without end: what triowatch's memory must stay
// bounded against.
#include <unistd.h>

#include <cstring>

int main() {
    static char page[65536];
    std::memset(page, 'x', sizeof page);
    while (write(STDOUT_FILENO, page, sizeof page) > 0) {
    }
    return 1;
}
