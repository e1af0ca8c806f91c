#include <string>
#include <vector>

#include "engine/engine.h"

int main(int argc, char** argv) {
    ravik::settle_runtime(argv);
    ravik::telemetry_off();
    ravik::route_signals();
    return ravik::run_command(ravik::program_arguments(argc, argv));
}
