#include <cstdio>

int main(int argc, char** argv) {
    std::printf("Cabraflux %s\n", CABRAFLUX_VERSION_TEXT);
    return 0;
}
