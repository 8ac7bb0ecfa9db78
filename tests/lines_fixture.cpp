// SPDX-License-Identifier: MIT
// A program whose instructions' source lines the lines test knows: each
// function on one line, which a comment names, and one in another file.
extern "C" void store_elsewhere(int value);

int shared_value;

extern "C" void store_here(int value) { shared_value = value; } // line of store_here

extern "C" int read_here() { return shared_value; } // line of read_here

int main() {
    store_here(1);
    store_elsewhere(read_here());
    return 0;
}
