// qd, the media gateway.
#include "qd/gw/gw.h"

int main(int argc, char** argv) {
    return qd_main(argc, argv);
}
