#include "vub/core/app.h"

int main(int argc, char** argv) {
    vub_main(argc, argv);
}
